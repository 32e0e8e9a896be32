"""pytarvel.qnn.pqc: the parameterised-circuit layer ``PQCLayer`` (module ``pqc``)."""
