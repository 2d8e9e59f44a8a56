"""Shared data types of the inspection product."""
