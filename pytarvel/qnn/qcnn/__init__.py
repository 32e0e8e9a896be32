"""pytarvel.qnn.qcnn: the quantum convolution layer (``swirvel``) and its patch extraction (``foldwick``)."""
