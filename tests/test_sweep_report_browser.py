"""qorv-sweep report, opened in headless Chromium: every chart of the page is
drawn, as a screenshot shows, and the page reports no error."""
# ctest: slow

import asyncio
import base64
import json
import os
import pathlib
import subprocess

import pytest

from browser_support import Chromium, DevTools, chromium_available
from sweep_support import run_sweep, small_sweep

MEASURES = 11

pytestmark = pytest.mark.skipif(not chromium_available(), reason="no chromium")


def pixels(png, box):
    """The RGB bytes of `box` (x, y, width, height) of a PNG, by ImageMagick."""
    x, y, w, h = box
    out = subprocess.run(["convert", "png:-", "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-depth", "8", "rgb:-"],
                         input=png, capture_output=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert len(out.stdout) == w * h * 3, (len(out.stdout), box)
    return out.stdout


def coloured_share(rgb):
    """The share of pixels that are coloured: the data's lines and bands
    (the axes, grid and texts are grey)."""
    count = 0
    for i in range(0, len(rgb), 3):
        r, g, b = rgb[i], rgb[i + 1], rgb[i + 2]
        if max(r, g, b) - min(r, g, b) > 60:
            count += 1
    return count / (len(rgb) // 3)


def test_the_report_draws_each_measure_against_each_varied_key_and_the_price_paths(tmp_path, tmp_path_factory):
    sweep = small_sweep(tmp_path)
    done = run_sweep(["run", str(sweep), "-j", "4"], tmp_path)
    assert done.returncode == 0, done.stderr
    made = run_sweep(["report", str(sweep)], tmp_path)
    assert made.returncode == 0, made.stderr
    page_path = tmp_path / "out" / "report.html"
    assert f"the report is {page_path}" in made.stderr
    expected = MEASURES * 2 + 1

    async def scenario():
        # A short folder: the browser's socket path must fit a socket's name.
        chromium = Chromium(tmp_path_factory.mktemp("chromium") / "profile")
        try:
            async with DevTools.connect(chromium.page_ws) as page:
                await page.watch_errors()
                await page.call("Page.enable")
                await page.call("Page.navigate", url=page_path.as_uri())
                await page.wait_for(f"document.body && document.body.dataset.charts === '{expected}'",
                                    what=f"{expected} charts drawn")
                assert await page.errors() == []
                height = await page.evaluate("Math.ceil(document.documentElement.scrollHeight)")
                await page.call("Emulation.setDeviceMetricsOverride", width=1440, height=height,
                                deviceScaleFactor=1, mobile=False)
                boxes = await page.evaluate("""[...document.querySelectorAll('canvas')].map((c) => {
                  const r = c.getBoundingClientRect();
                  return [Math.round(r.x), Math.round(r.y), Math.round(r.width), Math.round(r.height),
                          c.parentElement.querySelector('figcaption').textContent];
                })""")
                shot = await page.call("Page.captureScreenshot", format="png")
                return boxes, base64.b64decode(shot["data"])
        finally:
            chromium.stop()

    boxes, png = asyncio.run(scenario())
    artifacts = pathlib.Path(os.environ.get("QORV_TEST_ARTIFACTS") or tmp_path)
    artifacts.mkdir(parents=True, exist_ok=True)
    (artifacts / "sweep-report.png").write_bytes(png)
    captions = [box[4] for box in boxes]
    assert len(boxes) == expected, captions
    assert "return_kurtosis against lambda_b" in captions and "spread_mean against agents" in captions
    for x, y, w, h, caption in boxes:
        assert w > 200 and h > 150, (caption, w, h)
        share = coloured_share(pixels(png, (x, y, w, h)))
        # A chart's lines and bands; an empty canvas has none.
        assert share > 0.005, (caption, share)
