"""Writes a photo-like JPEG (smooth gradients, texture, edges, noise) for the HTTP benchmarks."""

import random
import sys

from PIL import Image, ImageDraw, ImageFilter

width, height, quality, path = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
random.seed(7)
small = Image.new("RGB", (max(1, width // 16), max(1, height // 16)))
px = small.load()
for y in range(small.size[1]):
    for x in range(small.size[0]):
        px[x, y] = (int(255 * x / small.size[0]), int(255 * y / small.size[1]),
                    int(128 + 100 * ((x * y) % 17) / 17))
im = small.resize((width, height), Image.BICUBIC)
draw = ImageDraw.Draw(im)
for _ in range(200):
    x, y = random.randrange(width), random.randrange(height)
    r = random.randrange(10, max(11, width // 20))
    draw.ellipse((x - r, y - r, x + r, y + r), fill=tuple(random.randrange(256) for _ in range(3)))
im = im.filter(ImageFilter.GaussianBlur(1.5))
noise = Image.effect_noise((width, height), 24).convert("RGB")
im = Image.blend(im, noise, 0.12)
im.save(path, quality=quality, subsampling=2)
