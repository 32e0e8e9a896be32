"""pytarvel.nn namespace."""
