"""The demo engine's and images' tests use the drawn demo product."""

from demo_fixtures import images  # noqa: F401  (a fixture)
