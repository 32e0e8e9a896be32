"""pytarvel.optim namespace."""
