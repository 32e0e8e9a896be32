"""pytarvel.qnn.svm: the variational quantum-kernel SVM and its built-in dataset."""
