"""pytarvel.qnn namespace."""
