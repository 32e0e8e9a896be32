"""QAOA solver for MaxCut (module `qaoa`)."""
