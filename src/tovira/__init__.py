"""tovira: native core of a machine-vision inspection product.

``tovira.soak`` runs and judges long soak runs of the inspection engine;
``tovira.management.inspection_journal`` records and queries each product's
inspection history.
"""
