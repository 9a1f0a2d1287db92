"""Writes SGI files for the scripting tools: the 512-byte header, samples or coded rows as
elements, and the row table. The C++ tests have the same in sgi_builder.hpp, with the same
field defaults."""
import struct

# magic, storage, bpc, dimension, xsize, ysize, zsize, pixmin, pixmax, 4 reserved bytes,
# name, colormap, 404 reserved bytes: big-endian, 512 bytes.
HEADER = struct.Struct(">HBBHHHHii4x80sI404x")


def header(*, magic=474, storage=0, bpc=1, dimension=3, xsize=1, ysize=1, zsize=1, pixmin=0, pixmax=255,
           name=b"", colormap=0):
    """The header; `name` is at most 80 bytes, the rest of its field zero."""
    if len(name) > 80:
        raise ValueError("name longer than 80 bytes")
    return HEADER.pack(magic, storage, bpc, dimension, xsize, ysize, zsize, pixmin, pixmax, name, colormap)


def elements(values, bpc):
    """Each value in bpc bytes, most significant first: raw samples or a coded row."""
    return b"".join(value.to_bytes(bpc, "big") for value in values)


def coded_rows(rows, bpc):
    """Offsets, lengths and data of coded rows (element lists, one per table entry) stored in
    table order right after the table."""
    table_end = HEADER.size + 8 * len(rows)
    offsets, lengths, data = [], [], bytearray()
    for row in rows:
        offsets.append(table_end + len(data))
        lengths.append(len(row) * bpc)
        data += elements(row, bpc)
    return offsets, lengths, bytes(data)


def row_table(offsets, lengths):
    """The row table: every offset, then every length, as signed 32-bit numbers."""
    return struct.pack(f">{len(offsets)}i{len(lengths)}i", *offsets, *lengths)
