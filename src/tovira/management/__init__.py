"""Management services of the inspection product."""
