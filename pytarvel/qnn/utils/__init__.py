"""Layers that run circuit objects written with outside frameworks.

The modules ``shimvale``, ``treskle`` and ``vantrel`` are imported by their own path: importing one of
them reseeds Python's ``random`` generator, which importing the package must not do.
"""
