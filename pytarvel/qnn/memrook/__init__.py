"""pytarvel.qnn.memrook: the quantum LSTM ``MEMROOK`` (module ``memrook``)."""
