"""Where the product's data lives under a data root."""

from __future__ import annotations

from pathlib import Path

_FORBIDDEN = ("/", "\\", "\0")


def check_product_id(product_id: object) -> str:
    """Return ``product_id`` if it is a plain name that stays inside the data root.

    Raises ``ValueError`` for anything else: not a ``str``, empty, ``"."``,
    ``".."``, or containing a path separator or a NUL character.
    """
    if not isinstance(product_id, str):
        raise ValueError(f"product id must be a str, not {type(product_id).__name__}")
    if product_id in ("", ".", "..") or any(c in product_id for c in _FORBIDDEN):
        raise ValueError(f"invalid product id: {product_id!r}")
    return product_id


def product_dir(product_id: str, root: str | Path) -> Path:
    """The folder of one product under the data root."""
    return Path(root) / "products" / check_product_id(product_id)


def product_logs_dir(product_id: str, root: str | Path) -> Path:
    """The logs folder of one product: ``root/products/<product_id>/logs``."""
    return product_dir(product_id, root) / "logs"
