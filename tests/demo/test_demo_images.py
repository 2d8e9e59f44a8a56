"""The synthetic demo product."""

import json

import cv2

from tovira.demo import load_product, write_demo_images
from tovira.demo.scoring import inspect


def test_drawn_product_separates_good_from_defective(images):
    product = load_product(images)
    settings = json.loads((images / "product.json").read_text(encoding="utf-8"))
    assert product.threshold == settings["threshold"]
    assert product.golden.shape == (240, 320)
    for path in product.parts:
        score = inspect(cv2.imread(str(path)), product.golden, product.roi).score
        assert (score > product.threshold) == path.name.startswith("defect"), path.name


def test_same_seed_draws_the_same_pictures(images, tmp_path):
    made = write_demo_images(tmp_path)
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(p.name for p in images.iterdir())
    assert all((images / p.name).read_bytes() == p.read_bytes()
               for p in [made.golden, *made.good, *made.defective])
