"""pytarvel.utils namespace."""
