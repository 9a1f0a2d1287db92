#!/usr/bin/python3
"""Conformance of sgi2anymap against independent decoders and encoders.

usage: conformance.py SGI2ANYMAP CASES_REAL_DIR

a) Every SGI file in CASES_REAL_DIR is converted and compared with an independent decode of
   its stored samples, put through the converter's own arithmetic.
b) Generated images (fixed seed) are encoded to SGI by ImageMagick and Pillow, converted whole
   and one channel at a time, and compared with the source pixels as the encoder stored them.
c) Every anymap written in a) and b) is read back with Pillow and with ImageMagick.
d) -fullrange output is compared with Pillow's and GraphicsMagick's decodes of the same SGI
   file, and -alpha output (a PAM) is read back by ImageMagick and GraphicsMagick, whose alpha
   must be that of their own decode of the SGI file; 2-channel files are written here.

Exit status 77 (the CTest skip code) when Pillow, NumPy, ImageMagick or GraphicsMagick cannot be
had.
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
graphicsmagick = "/usr/bin/gm"
if not os.path.exists(graphicsmagick):
    print("skipped: no GraphicsMagick at /usr/bin/gm; needs the Debian package graphicsmagick")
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


def output_channels(header, channel, alpha=False):
    """The stored channels that make the output: dimension 2 means one channel, 2 channels give
    the first (both with -alpha), zsize 4 or more gives the first three (four with -alpha),
    -channel n gives channel n alone."""
    zsize = 1 if header["dimension"] == 2 else header["zsize"]
    if channel is not None:
        return [channel]
    if zsize == 2:
        return [0, 1] if alpha else [0]
    return [0] if zsize == 1 else [0, 1, 2, 3] if alpha and zsize >= 4 else [0, 1, 2]


def note(text, times=1, peer=False):
    """Counts a documented difference from the peers: ours by design, or a peer's fault."""
    key = ("peer", text) if peer else ("ours", text)
    differences[key] += times
    if current_file:
        where[key].add(current_file)


def expected_output(stored, header, channel, alpha=False, fullrange=False):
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
    if channel is None and header["dimension"] == 3 and header["zsize"] > 3 and not alpha:
        note("zsize above 3: the first three channels")
    stored = stored[:, :, output_channels(header, channel, alpha)].astype(np.int64)
    if fullrange:
        return (255 if header["bpc"] == 1 else 65535), stored
    pixmin, pixmax = header["pixmin"], header["pixmax"]
    maxval = (pixmax - pixmin) & 0xFFFFFFFF
    # The sample is widened as a signed 16-bit value before pixmin is taken off; the writer
    # keeps the low 16 bits, where that widening leaves no trace.
    low = (stored - pixmin) & 0xFFFF
    if pixmin != 0:
        note("pixmin taken off every sample")
    if maxval not in (255, 65535):
        note("maxval is pixmax - pixmin, not the full range of bpc")
    # A range that some written sample's value leaves is not applied: every sample is written
    # as stored, in the full range of its width.
    above = low > maxval
    if above.any():
        note("header range contradicted: written as stored (samples outside)", int(above.sum()))
        return (255 if header["bpc"] == 1 else 65535), stored
    if maxval == 0:
        note("maxval 0 written as maxval 1, every value 0")
    return max(maxval, 1), low


# --- running the converter and reading what it wrote ---

anymap_form = re.compile(rb"P([2356])\n(\d+) (\d+)\n(\d+)\n")
pam_form = re.compile(rb"P(7)\nWIDTH (\d+)\nHEIGHT (\d+)\nDEPTH ([24])\nMAXVAL (\d+)\n"
                      rb"TUPLTYPE (GRAYSCALE_ALPHA|RGB_ALPHA)\nENDHDR\n")


def parse_anymap(data, what):
    """Our own reading of the anymap: header in the exact form written, then the samples."""
    match = anymap_form.match(data) or pam_form.match(data)
    if not check(match is not None, f"{what}: anymap header {data[:24]!r}"):
        return None
    if match.re is pam_form:
        kind, width, height, depth, maxval = (int(group) for group in match.groups()[:5])
        check((depth == 2) == (match.group(6) == b"GRAYSCALE_ALPHA"), f"{what}: {match.group(0)!r}")
        kind = 7
    else:
        kind, width, height, maxval = (int(group) for group in match.groups())
        depth = 1 if kind in (2, 5) else 3
    count = width * height * depth
    body = data[match.end():]
    if kind in (5, 6, 7):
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


def convert(path, channel, what, options=()):
    """Runs the converter in every output form; returns [(anymap, maxval, values, label)]."""
    results = []
    for form in output_forms if "-alpha" not in options else [[]]:
        args = [program, *form, *options] + ([] if channel is None else ["-channel", str(channel)]) + [path]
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
    """The whole image, then each channel alone when there are several; then the whole image
    with -fullrange, and with -alpha when it has alpha."""
    zsize = 1 if header["dimension"] == 2 else header["zsize"]
    for channel in [None] + (list(range(zsize)) if zsize > 1 else []):
        results = convert(path, channel, what)
        compare(results, expected_output(stored, header, channel))
        read_back(results)
    results = convert(path, None, what, ["-fullrange"])
    compare(results, expected_output(stored, header, None, fullrange=True))
    read_back(results)
    if zsize == 2 or zsize >= 4:
        for options in (["-alpha"], ["-alpha", "-fullrange"]):
            results = convert(path, None, what, options)
            compare(results, expected_output(stored, header, None, alpha=True, fullrange=len(options) == 2))
            read_back_alpha(results)


# --- d) -fullrange and -alpha against the peers' own decodes of the SGI file ---

def peer_rgba(tool, data, what):
    """RGBA at 16 bits as `tool` decodes `data` (an SGI file or one of our anymaps)."""
    command = [tool, "-", "-depth", "16", "-endian", "MSB", "rgba:-"]
    if tool == graphicsmagick:
        command = [tool, "convert", "-", "-depth", "16", "-endian", "MSB", "rgba:-"]
    run = subprocess.run(command, input=data, capture_output=True)
    if tool == graphicsmagick and b"Unable to runlength decode image" in run.stderr:
        # GraphicsMagick 1.3 refuses an RLE row whose runs fill it without a closing 0.
        note("GraphicsMagick refuses an RLE row without its closing 0", peer=True)
        return None
    if not check(run.returncode == 0, f"{what}: {tool} {run.stderr!r}"):
        return None
    return np.frombuffer(run.stdout, ">u2").astype(np.int64).reshape(-1, 4)


def read_back_alpha(results):
    """A PAM is read back by ImageMagick and GraphicsMagick, within rounding of ours."""
    for data, maxval, values, label in results:
        gray = values.shape[2] == 2
        for tool in (magick, graphicsmagick):
            peer = peer_rgba(tool, data, f"{label} read back by {tool}")
            if peer is None:
                continue
            peer = (peer[:, [0, 3]] if gray else peer).reshape(values.shape)
            ours = values
            if tool == magick and maxval not in (255, 65535):
                # ImageMagick 6.9 reads such an alpha as if its maxval were another.
                note("ImageMagick misreads PAM alpha unless maxval is 255 or 65535 (alpha not compared)",
                     peer=True)
                peer, ours = peer[:, :, :-1], values[:, :, :-1]
            within(peer, ours, maxval, 65535, f"{label} read back by {tool}")


def alpha_like_peers(path, data, header, what):
    """-alpha -fullrange, read back by each peer, equals that peer's decode of the SGI file."""
    results = convert(path, None, what, ["-alpha", "-fullrange"])
    sgi = bytes(data)
    for data_out, _, values, label in results:
        for tool in (magick, graphicsmagick):
            if header["zsize"] == 2 and tool == graphicsmagick:
                note("GraphicsMagick refuses a 2-channel SGI image", peer=True)
                continue
            theirs = peer_rgba(tool, sgi, f"{what}: {tool} decode")
            ours = peer_rgba(tool, data_out, f"{label} read back by {tool}")
            if theirs is None or ours is None:
                continue
            if header["zsize"] == 2:
                # ImageMagick 6.9 reads a 2-channel SGI image as gray, every pixel opaque.
                note("ImageMagick drops the alpha of a 2-channel SGI image (gray compared)", peer=True)
                theirs, ours = theirs[:, :3], ours[:, :3]
            check_samples(ours == theirs, ours, theirs, f"{label} against {tool}'s decode")


def like_pillow(path, maxval, values, channels, label):
    """Our output shows what Pillow's decode of the SGI file shows. Pillow 9.4 keeps the high
    byte of a 2-byte sample."""
    try:
        with Image.open(path) as image:
            pillow = np.asarray(image).astype(np.int64)
    except Exception as error:  # a peer's refusal is noted, not ours to judge
        note(f"Pillow cannot read: {type(error).__name__}", peer=True)
        return
    pillow = pillow.reshape(pillow.shape[0], pillow.shape[1], -1)[:, :, :channels]
    ours = values if maxval == 255 else values >> 8
    if check(pillow.shape == ours.shape, f"{label}: Pillow's shape {pillow.shape}"):
        check_samples(ours == pillow, ours, pillow, f"{label} against Pillow's decode")


def pillows_own_file_like_pillow(path, header, what):
    """A file Pillow wrote converts, without options, to the picture Pillow shows: its 16-bit
    files say pixmax 255 over samples of value * 256, a range that is not applied."""
    channels = len(output_channels(header, None))
    for _, maxval, values, label in convert(path, None, what):
        check(maxval in (255, 65535), f"{label}: maxval {maxval}, not the full range")
        like_pillow(path, maxval, values, channels, label)


def fullrange_like_peers(path, header, what):
    """-fullrange equals Pillow's and GraphicsMagick's decodes: the stored samples, pixmin and
    pixmax ignored."""
    results = convert(path, None, what, ["-fullrange"])
    channels = len(output_channels(header, None))
    for _, maxval, values, label in results:
        like_pillow(path, maxval, values, channels, label)
        with open(path, "rb") as file:
            gm = peer_rgba(graphicsmagick, file.read(), f"{label}: GraphicsMagick decode")
        if gm is not None and check(gm.shape[0] == values.shape[0] * values.shape[1],
                                    f"{label}: GraphicsMagick gives {gm.shape[0]} pixels"):
            gm = gm[:, :channels].reshape(values.shape)
            within(gm, values, maxval, 65535, f"{label} against GraphicsMagick's decode")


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
        fullrange_like_peers(path, header, name)
        if header["zsize"] >= 4 and header["dimension"] == 3:
            alpha_like_peers(path, data, header, name)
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
        # 255 (taken from the header below), a range that most of the samples leave.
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
            if patch is None:
                fullrange_like_peers(path, header, what)
                if name.startswith("Pillow"):
                    pillows_own_file_like_pillow(path, header, what)
                if channels == 4:
                    alpha_like_peers(path, data, header, what)
        if channels >= 2:
            # No peer writes a 2-channel SGI file: written here, raw, gray and the last channel.
            for bpc in (1, 2):
                samples = source[:, :, [0, channels - 1]] >> (8 * (2 - bpc))
                data = struct.pack(">HbbHHHHii", 474, 0, bpc, 3, width, height, 2, 0,
                                   256 ** bpc - 1).ljust(512, b"\0")
                data += samples[::-1].transpose(2, 0, 1).astype(">u1" if bpc == 1 else ">u2").tobytes()
                path = os.path.join(work_dir, f"{index}-2.sgi")
                with open(path, "wb") as file:
                    file.write(data)
                counts["SGI files encoded"] += 1
                what = f"{width}x{height}x2 {content}, written here, {bpc} bytes"
                every_output(path, samples, sgi_header(data), what)
                alpha_like_peers(path, data, sgi_header(data), what)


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
