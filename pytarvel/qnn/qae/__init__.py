"""pytarvel.qnn.qae: the quantum autoencoder layer ``QAElayer`` (module ``qae``)."""
