#!/usr/bin/python3
"""Conformance of sgi2anymap against independent decoders and encoders.

usage: conformance.py SGI2ANYMAP CASES_REAL_DIR

a) Every SGI file in CASES_REAL_DIR is converted and compared with an independent decode of
   its stored samples, put through the converter's own arithmetic.
b) Generated images (fixed seed) are encoded to SGI by ImageMagick and Pillow, converted whole
   and one channel at a time, and compared with the source pixels as the encoder stored them.
c) Every anymap written in a) and b) is read back with Pillow and with ImageMagick.

Exit status 77 (the CTest skip code) when Pillow, NumPy or ImageMagick cannot be had.
"""
import collections
import io
import os
import re
import struct
import subprocess
import sys
import tempfile

skip_status = 77
try:
    import numpy as np
    from PIL import Image, ImageFile
except ImportError as error:
    print(f"skipped: {error}; needs the Debian packages python3-pil and python3-numpy")
    sys.exit(skip_status)


def is_imagemagick(path):
    try:
        version = subprocess.run([path, "-version"], capture_output=True, text=True).stdout
    except OSError:
        return False
    return "ImageMagick" in version


# Named in full: a `convert` earlier on PATH may be another program.
magick = next((path for path in ("/usr/bin/convert-im6.q16", "/usr/bin/convert")
               if is_imagemagick(path)), None)
if magick is None:
    print("skipped: no ImageMagick 6 at /usr/bin/convert; needs the Debian package imagemagick")
    sys.exit(skip_status)

program, real_dir = sys.argv[1], sys.argv[2]
# Output forms; each conversion runs once per entry and every form must carry the same pixels.
output_forms = [[], ["-plain"]]
pillow_block = ImageFile.SAFEBLOCK

counts = collections.Counter()
differences = collections.Counter()  # documented differences from the peers, and how often met
where = collections.defaultdict(set)  # the sample files that meet each
current_file = None
failures = []


def check(ok, what):
    counts["comparisons"] += 1
    if not ok:
        failures.append(what)
    return ok


def check_samples(ok, got, wanted, what):
    """ok: per sample; a failure names the first sample that is off."""
    bad = np.argwhere(~ok)
    at = tuple(int(i) for i in bad[0]) if bad.size else None
    check(at is None, at and f"{what}: {len(bad)} samples off, first at (row, column, channel) "
          f"{at}: {got[at]}, expected {wanted[at]}")


# --- the SGI header and the converter's documented arithmetic ---

def sgi_header(data):
    magic, storage, bpc, dimension, xsize, ysize, zsize, pixmin, pixmax = struct.unpack(
        ">HbbHHHHii", data[:20])
    return dict(storage=storage, bpc=bpc, dimension=dimension, xsize=xsize, ysize=ysize,
                zsize=zsize, pixmin=pixmin, pixmax=pixmax)


def output_channels(header, channel):
    """The stored channels that make the output: dimension 2 means one channel, zsize 4 or more
    gives the first three, -channel n gives channel n alone."""
    zsize = 1 if header["dimension"] == 2 else header["zsize"]
    if channel is not None:
        return [channel]
    return [0] if zsize == 1 else [0, 1, 2]


def note(text, times=1, peer=False):
    """Counts a documented difference from the peers: ours by design, or a peer's fault."""
    key = ("peer", text) if peer else ("ours", text)
    differences[key] += times
    if current_file:
        where[key].add(current_file)


def expected_output(stored, header, channel):
    """stored: the stored samples, rows top first, shape (rows, xsize, channels).
    Returns (written maxval, values) as the converter must write them."""
    if header["dimension"] == 1:
        # ysize 1, so channel c is the c-th row in storage order (channel by channel, bottom
        # row first): of a raw file that stores more rows, the next rows of channel 0.
        rows = stored[::-1].transpose(2, 0, 1).reshape(-1, stored.shape[1])
        stored = rows[:header["zsize"]].T[np.newaxis]
        note("dimension 1: one row, the first stored")
    if header["dimension"] == 2 and stored.shape[2] > 1:
        note("dimension 2: one channel whatever zsize says")
    if channel is None and header["dimension"] == 3 and header["zsize"] > 3:
        note("zsize above 3: the first three channels")
    stored = stored[:, :, output_channels(header, channel)].astype(np.int64)
    pixmin, pixmax = header["pixmin"], header["pixmax"]
    maxval = (pixmax - pixmin) & 0xFFFFFFFF
    # The sample is widened as a signed 16-bit value before pixmin is taken off; the writer
    # keeps the low 16 bits, where that widening leaves no trace.
    low = (stored - pixmin) & 0xFFFF
    if pixmin != 0:
        note("pixmin taken off every sample")
    if maxval not in (255, 65535):
        note("maxval is pixmax - pixmin, not the full range of bpc")
    above = low > maxval
    if above.any():
        note("low 16 bits above maxval written as maxval (samples)", int(above.sum()))
    if maxval == 0:
        note("maxval 0 written as maxval 1, every value 0")
    return max(maxval, 1), np.where(above, maxval, low)


# --- running the converter and reading what it wrote ---

anymap_form = re.compile(rb"P([2356])\n(\d+) (\d+)\n(\d+)\n")


def parse_anymap(data, what):
    """Our own reading of the anymap: header in the exact form written, then the samples."""
    match = anymap_form.match(data)
    if not check(match is not None, f"{what}: anymap header {data[:24]!r}"):
        return None
    kind, width, height, maxval = (int(group) for group in match.groups())
    depth = 1 if kind in (2, 5) else 3
    count = width * height * depth
    body = data[match.end():]
    if kind in (5, 6):
        size = 1 if maxval < 256 else 2
        if not check(len(body) == count * size,
                     f"{what}: {len(body)} sample bytes, not {count * size}"):
            return None
        values = np.frombuffer(body, ">u1" if size == 1 else ">u2")
    else:
        values = np.array(body.split(), dtype=np.int64)
        if not check(values.size == count, f"{what}: {values.size} plain samples, not {count}"):
            return None
    return maxval, values.reshape(height, width, depth).astype(np.int64)


def convert(path, channel, what):
    """Runs the converter in every output form; returns [(anymap, maxval, values, label)]."""
    results = []
    for form in output_forms:
        args = [program, *form] + ([] if channel is None else ["-channel", str(channel)]) + [path]
        run = subprocess.run(args, capture_output=True)
        counts["conversions"] += 1
        label = " ".join([what, *args[1:-1]])
        if not check(run.returncode == 0, f"{label}: exit {run.returncode}, {run.stderr!r}"):
            continue
        parsed = parse_anymap(run.stdout, label)
        if parsed is not None:
            results.append((run.stdout, *parsed, label))
    return results


def compare(results, expected):
    maxval, values = expected
    for _, got_maxval, got, label in results:
        if check(got_maxval == maxval, f"{label}: maxval {got_maxval}, expected {maxval}"):
            check_samples(got == values, got, values, label)


# --- c) reading our anymaps back with the peers ---

def read_back(results):
    """Each peer reports a value scaled to its own range; it must round back to ours."""
    for data, maxval, values, label in results:
        plain = data[1] in b"23"
        read_back_by_pillow(data, plain, maxval, values, f"{label} read back by Pillow")
        read_back_by_magick(data, plain, maxval, values, f"{label} read back by ImageMagick")


def read_back_by_pillow(data, plain, maxval, values, what):
    # Pillow 9.4 never clears a token split at a block end, and stitches it onto a later
    # block of a plain file too: the whole file is handed over as one block.
    if plain and len(data) > pillow_block:
        note("Pillow misjoins plain tokens across blocks: given one block", peer=True)
    ImageFile.SAFEBLOCK = max(pillow_block, len(data))
    try:
        image = Image.open(io.BytesIO(data))
        pillow = np.asarray(image).astype(np.int64).reshape(values.shape)
    except Exception as error:  # any refusal by the peer is a finding
        check(False, f"{what}: {error!r}")
        return
    # Pillow 9.4 reads 16-bit gray as mode I scaled to 65535, and everything else as
    # 8 bits scaled to 255, so a 16-bit pixmap loses its low bits.
    if maxval > 255 and image.mode == "RGB":
        note("Pillow reads a 16-bit pixmap as 8 bits (compared within rounding)", peer=True)
    within(pillow, values, maxval, 65535 if image.mode == "I" else 255, what)


def read_back_by_magick(data, plain, maxval, values, what):
    kind = "gray" if values.shape[2] == 1 else "rgb"
    run = subprocess.run([magick, "-", "-depth", "16", "-endian", "MSB", f"{kind}:-"],
                         input=data, capture_output=True)
    if not check(run.returncode == 0, f"{what}: {run.stderr!r}"):
        return
    im6 = np.frombuffer(run.stdout, ">u2").astype(np.int64)
    if not check(im6.size == values.size, f"{what}: {im6.size} samples"):
        return
    # ImageMagick 6.9 reads raw samples whose maxval has 8 or 16 bits (128 to 254,
    # 32768 to 65534) as if maxval were 255 or 65535: it does not scale them.
    if not plain and maxval.bit_length() in (8, 16) and maxval & (maxval + 1):
        maxval = (1 << maxval.bit_length()) - 1
        note("ImageMagick reads raw maxval 128..254 or 32768..65534 unscaled (modelled)",
             peer=True)
    within(im6.reshape(values.shape), values, maxval, 65535, what)


def within(peer, ours, maxval, peer_range, what):
    """peer equals ours * peer_range / maxval rounded (either way at a tie)."""
    ok = np.abs(peer * maxval - ours * peer_range) * 2 <= maxval
    check_samples(ok, peer, np.round(ours * peer_range / maxval), what)


def every_output(path, stored, header, what):
    """The whole image, then each channel alone when there are several."""
    zsize = 1 if header["dimension"] == 2 else header["zsize"]
    for channel in [None] + (list(range(zsize)) if zsize > 1 else []):
        results = convert(path, channel, what)
        compare(results, expected_output(stored, header, channel))
        read_back(results)


# --- a) the sample files ---

def stored_by_peer(path, data, header):
    """The stored samples, rows top first, from an independent decode."""
    if header["bpc"] == 1:
        try:
            with Image.open(path) as image:
                samples = np.asarray(image)
            return samples.reshape(samples.shape[0], samples.shape[1], -1), "Pillow"
        except OSError:
            # Pillow 9.4 stops at an RLE row whose runs fill it without a closing count of 0.
            note("Pillow cannot read an RLE row without its closing 0: ImageMagick's decode", peer=True)
            run = subprocess.run([magick, path, "-depth", "8", "rgba:-"], capture_output=True, check=True)
            return np.frombuffer(run.stdout, "u1").reshape(-1, header["xsize"], 4), "ImageMagick"
    if output_channels(header, None) == [0] and header["storage"] == 0:
        # Pillow keeps the high byte of 2-byte samples only, ImageMagick 6.9 makes a 65535
        # gray sample 0: a raw file is read here, channel by channel, bottom row first.
        shape = (header["zsize"], header["ysize"], header["xsize"])
        planes = np.frombuffer(data, ">u2", np.prod(shape), 512).reshape(shape)
        note("16-bit gray read here: ImageMagick makes 65535 into 0, Pillow keeps the high byte",
             peer=True)
        return planes.transpose(1, 2, 0)[::-1], "own reading of the stored samples"
    run = subprocess.run([magick, path, "-depth", "16", "-endian", "MSB", "rgba:-"],
                         capture_output=True, check=True)
    return np.frombuffer(run.stdout, ">u2").reshape(-1, header["xsize"], 4), "ImageMagick"


def sample_files():
    global current_file
    names = sorted(os.listdir(real_dir))
    for name in names:
        path = os.path.join(real_dir, name)
        with open(path, "rb") as file:
            data = file.read()
        counts["files"] += 1
        current_file = name
        header = sgi_header(data)
        stored, peer = stored_by_peer(path, data, header)
        counts["files compared with " + peer] += 1
        every_output(path, stored, header, name)
    current_file = None


# --- b) generated images through other encoders ---

rng = np.random.default_rng(20241218)
# (width, height, channels, content): odd sizes, one row and one column included.
sources = [(1, 1, 1, "noisy"), (1, 1, 3, "flat"), (3, 1, 1, "smooth"), (1, 9, 4, "noisy"),
           (17, 5, 3, "smooth"), (31, 29, 1, "flat"), (63, 37, 4, "smooth"), (129, 65, 3, "noisy"),
           (255, 7, 1, "noisy"), (5, 301, 4, "flat"), (301, 211, 3, "smooth"), (97, 3, 1, "smooth")]


def make_source(width, height, channels, content):
    """16-bit samples, rows top first, shape (height, width, channels)."""
    if content == "noisy":
        return rng.integers(0, 65536, (height, width, channels))
    if content == "flat":
        # Distinct values per channel: ImageMagick writes an image whose channels agree as gray.
        return np.broadcast_to(np.array([0x1357, 0xFFFF, 0x8000, 0x00FF][:channels]),
                               (height, width, channels))
    ramp = np.add.outer(np.linspace(0, 1, height), np.linspace(0, 1, width)) / 2
    return np.stack([(ramp + c / 4) % 1 * 65535 for c in range(channels)], axis=2).astype(np.int64)


def magick_encoder(depth, compress):
    def encode(source, path):
        kind = ["gray", None, "rgb", "rgba"][source.shape[2] - 1]
        samples = source if depth == 16 else source >> 8
        size = f"{source.shape[1]}x{source.shape[0]}"
        subprocess.run([magick, "-size", size, "-depth", str(depth), "-endian", "MSB", f"{kind}:-",
                        "-compress", compress, f"sgi:{path}"],
                       input=samples.astype(">u2" if depth == 16 else "u1").tobytes(), check=True)
        return samples
    return encode


def pillow_encoder(bpc):
    def encode(source, path):
        mode = ["L", None, "RGB", "RGBA"][source.shape[2] - 1]
        samples = (source >> 8).astype(np.uint8)
        image = Image.fromarray(samples[:, :, 0] if mode == "L" else samples, mode)
        image.save(path, "SGI", bpc=bpc)
        # Pillow stores 8-bit pixels in 2-byte samples as value * 256 and still writes pixmax
        # 255 (taken from the header below), so most values end above maxval.
        return samples.astype(np.int64) << (8 * (bpc - 1))
    return encode


# (name, encoder, header patch: offset, struct format, values). The patches give encoder data
# the ranges and dimensions that the converter's arithmetic must meet; dimensions are patched
# in raw files only, since in an RLE file they also change where the row table is read.
encoders = [("ImageMagick 8-bit raw", magick_encoder(8, "None"), None),
            ("ImageMagick 8-bit RLE", magick_encoder(8, "RLE"), None),
            # ImageMagick 6.9 writes 2-byte samples uncompressed even when asked for RLE.
            ("ImageMagick 16-bit", magick_encoder(16, "None"), None),
            ("Pillow 8-bit", pillow_encoder(1), None),
            ("Pillow 16-bit", pillow_encoder(2), None),
            ("ImageMagick 16-bit, pixmin -32768", magick_encoder(16, "None"),
             (12, ">ii", (-32768, 32767))),
            ("ImageMagick 16-bit, range 1000..3000", magick_encoder(16, "None"),
             (12, ">ii", (1000, 3000))),
            ("ImageMagick 8-bit RLE, range 100..100", magick_encoder(8, "RLE"),
             (12, ">ii", (100, 100))),
            ("ImageMagick 16-bit, dimension 1", magick_encoder(16, "None"), (4, ">H", (1,))),
            ("Pillow 8-bit, dimension 2", pillow_encoder(1), (4, ">H", (2,)))]


def generated_images(work_dir):
    for index, (width, height, channels, content) in enumerate(sources):
        source = make_source(width, height, channels, content)
        counts["generated images"] += 1
        for name, encode, patch in encoders:
            path = os.path.join(work_dir, f"{index}.sgi")
            stored = encode(source, path)
            with open(path, "rb") as file:
                data = bytearray(file.read())
            if patch is not None:
                offset, form, patched = patch
                data[offset:offset + struct.calcsize(form)] = struct.pack(form, *patched)
                with open(path, "wb") as file:
                    file.write(data)
            header = sgi_header(data)
            counts["SGI files encoded"] += 1
            what = f"{width}x{height}x{channels} {content}, {name}"
            check(header["zsize"] <= channels, f"{what}: encoder wrote zsize {header['zsize']}")
            stored = stored[:, :, :header["zsize"]]
            every_output(path, stored, header, what)


def main():
    sample_files()
    with tempfile.TemporaryDirectory() as work_dir:
        generated_images(work_dir)
    print(f"files: {counts['files']}, generated images: {counts['generated images']} "
          f"({counts['SGI files encoded']} SGI files), conversions: {counts['conversions']}, "
          f"comparisons: {counts['comparisons']}")
    for key in sorted(k for k in counts if k.startswith("files compared")):
        print(f"  {key}: {counts[key]}")
    for kind, title in (("ours", "by design"), ("peer", "peer faults worked around")):
        print(f"documented differences met, {title} (times):")
        for key, times in sorted(differences.items()):
            if key[0] == kind:
                files = f"; files: {', '.join(sorted(where[key]))}" if where[key] else ""
                print(f"  {key[1]}: {times}{files}")
    for failure in failures[:40]:
        print("FAIL", failure)
    if failures:
        print(f"{len(failures)} of {counts['comparisons']} comparisons failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
