#!/usr/bin/python3
"""Writes the crafted files the fuzz replay runs besides the seed corpus:
small files that once cost minutes of work or gigabytes of memory.

    make_reproducers.py OUT_DIR

OUT_DIR/exif/     inputs of fuzz_exif (whole files)
  exif_cpu_bomb.jpg   one 64 KB APP1 block: 32 chained directories, each
                      pointing to an Exif directory of 4,800 FNumber entries
                      of 256 rationals; the Exif directories overlap and
                      share one data area
  exif_cpu_bomb.png   the same layout in a PNG eXIf chunk, with 65,000
                      entries per Exif directory
OUT_DIR/decode/   inputs of fuzz_decode (a byte picking the extension, then
                  the file)
  embedded_jpeg_candidates.dng  200 copies of a JPEG whose frame header says
                      13000 x 13000 but which holds a few bytes of scan
                      data, behind 16 zero bytes, named as a RAW file
  png_text_chunk_2GiB.png       an 8 x 8 PNG whose tEXt chunk declares
                      0x7FFFFFFF bytes
  heic_grid_tile_bomb.heic      the HEIC seed (corpus/decode/photo.heic: a 1 x 1
                      grid of one 64 x 64 tile, ispe 24 x 16) with the grid
                      record's output size raised to 19789 x 19789
  heic_precheck_*.heic          the files of write_precheck_files() in
                      tests/fixtures/make_heif_files.py, made of the seed's
                      tile: boxes libheif reads otherwise than a reader of
                      its own would (two pitm, an item declared twice, a
                      second iinf, iloc fields of 2 bytes), a tile's alpha
                      announcing 20000 x 20000, nested grids, tens of
                      thousands of tiles, extents naming one place 32 times
OUT_DIR/heif_boxes/  inputs of fuzz_heif_boxes (whole HEIC files), made of the
                  coded tile corpus/heif_boxes/tile_0_0.heic (64 x 64)
  heic_two_primaries.heic       two pitm boxes: the first names a 1 x 1 grid
                      of the tile declaring 19789 x 19789, the second the tile
  heic_tile_alpha_20000.heic    a 1 x 1 grid of the tile, the tile with an
                      alpha image (the tile's data again) whose parameter sets
                      announce 20000 x 20000
  heic_nested_grids.heic        the tile announcing 8192 x 8192 (ispe and
                      parameter sets alike) wrapped in eight 1 x 1 grids of
                      that size, each within the limit alone
  heic_shared_tile_data.heic    a 128 x 128 grid of 16384 tile items, all
                      naming the one tile's data
  heic_whole_file_extents.heic  a 20 x 20 grid of tiles whose iloc entries
                      each name 32 times the rest of the file from mdat's
                      data on (offset, length 0): 1 MiB of zeros
  heic_second_meta.heic  a 1 x 1 grid of the tile, and after the media data
                      a second meta box whose grid declares 19789 x 19789,
                      which libheif reads (2.2 KB; it held 2.25 GB)
  heic_padded_reference.heic  the same grid with a cdsc reference box longer
                      than its reference, hiding a dimg reference from the
                      grid to the tile announcing 20000 x 20000 (1.7 GB)
  heic_metadata_overlapping_extents.heic  the same grid with 64 Exif items,
                      each the grid's metadata, each naming the same 1 MiB
                      31 times (libheif kept 2 GB of them)
  heic_zero_width_extents.heic  the same grid with 2000 mime items of 65535
                      extents each, in iloc fields of no width (the check's
                      own reader took 2 GB)
"""
import io
import os
import struct
import sys
import tempfile
import zlib
from pathlib import Path

from PIL import Image

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / 'fixtures'))
import make_heif_files as heif  # noqa: E402

# The extensions of fuzz_decode, in the order of decode_fuzz.cpp.
DECODE_EXTENSIONS = ['.jpg', '.png', '.tif', '.webp', '.bmp', '.heic', '.dng', '.nef']


def png_chunk(kind, data, length=None):
    length = len(data) if length is None else length
    return struct.pack('>I', length) + kind + data + struct.pack('>I', zlib.crc32(kind + data))


def png_file(chunks):
    ihdr = struct.pack('>IIBBBBB', 1, 1, 8, 2, 0, 0, 0)
    return (b'\x89PNG\r\n\x1a\n' + png_chunk(b'IHDR', ihdr) + b''.join(chunks) +
            png_chunk(b'IDAT', zlib.compress(b'\x00\x00\x00\x00')) + png_chunk(b'IEND', b''))


def overlapping_exif_tiff(entries):
    """Big-endian TIFF: 32 directories in the main chain, each with one Exif
    pointer; the 32 Exif directories start 12 bytes apart, so each reads
    `entries` FNumber entries (and its count is the low half of the data
    offset of the entry before it). All entries point to one data area."""
    chain, values = 32, 256
    data_at = entries
    assert data_at < 65536
    tiff = bytearray(b'MM\x00*\x00\x00\x00\x00')
    tiff += bytes(data_at - len(tiff))
    tiff += struct.pack('>II', 28, 10) * values
    main_at = len(tiff)
    main_size = 2 + 12 + 4
    exif_at = main_at + main_size * chain
    for i in range(chain):
        next_at = main_at + (i + 1) * main_size if i + 1 < chain else 0
        tiff += struct.pack('>H', 1)
        tiff += struct.pack('>HHII', 34665, 4, 1, exif_at + 12 * i)
        tiff += struct.pack('>I', next_at)
    tiff += struct.pack('>H', entries)
    tiff += struct.pack('>HHII', 33437, 5, values, data_at) * (entries + chain)
    struct.pack_into('>I', tiff, 4, main_at)
    return bytes(tiff)


def exif_bomb_jpeg():
    segment = b'Exif\x00\x00' + overlapping_exif_tiff(4800)
    assert len(segment) + 2 <= 0xFFFF
    return b'\xff\xd8\xff\xe1' + struct.pack('>H', len(segment) + 2) + segment + b'\xff\xd9'


def exif_bomb_png():
    return png_file([png_chunk(b'eXIf', overlapping_exif_tiff(65000))])


def huge_header_jpeg():
    """A real baseline JPEG whose frame header is changed to 13000 x 13000,
    cut a few bytes into its scan."""
    out = io.BytesIO()
    Image.new('RGB', (16, 16), (120, 60, 30)).save(out, 'JPEG', quality=50, optimize=True)
    jpeg = bytearray(out.getvalue())
    sof = jpeg.index(b'\xff\xc0')
    struct.pack_into('>HH', jpeg, sof + 5, 13000, 13000)
    sos = jpeg.index(b'\xff\xda')
    scan_at = sos + 2 + struct.unpack_from('>H', jpeg, sos + 2)[0]
    return bytes(jpeg[:scan_at + 8]) + b'\xff\xd9'


def text_chunk_2gib_png():
    ihdr = struct.pack('>IIBBBBB', 8, 8, 8, 2, 0, 0, 0)
    return (b'\x89PNG\r\n\x1a\n' + png_chunk(b'IHDR', ihdr) +
            struct.pack('>I', 0x7FFFFFFF) + b'tEXt' + b'Comment\x00hello')


def grid_bomb_heic():
    """The seed's grid record lives in idat: version, flags (16-bit sizes),
    rows - 1, columns - 1, output width, output height."""
    seed = (Path(__file__).parent / 'corpus' / 'decode' / 'photo.heic').read_bytes()
    assert seed[0] == DECODE_EXTENSIONS.index('.heic')
    heic = bytearray(seed[1:])
    idat = heic.index(b'idat')
    size = struct.unpack_from('>I', heic, idat - 4)[0]
    assert size == 16 and heic[idat + 4:idat + 8] == b'\0\0\0\0', 'not a 1 x 1 grid record'
    struct.pack_into('>HH', heic, idat + 8, 19789, 19789)
    return bytes(heic)


def seed_tile(data):
    """The coded tile of the HEIC seed: its hvcC box (whole), ispe size and
    coded bytes."""
    meta, meta_end = heif.find_box(data, 0, len(data), b'meta')
    meta += 4
    iinf, iinf_end = heif.find_box(data, meta, meta_end, b'iinf')
    kinds = {}
    for kind, body, stop in heif.child_boxes(data, iinf + 6, iinf_end):
        item, = struct.unpack_from('>H', data, body + 4)
        kinds[item] = data[body + 8:body + 12]
    tile = next(i for i, k in kinds.items() if k == b'hvc1')
    iprp, iprp_end = heif.find_box(data, meta, meta_end, b'iprp')
    ipco, ipco_end = heif.find_box(data, iprp, iprp_end, b'ipco')
    properties = [(k, b, e) for k, b, e in heif.child_boxes(data, ipco, ipco_end)]
    ipma, ipma_end = heif.find_box(data, iprp, iprp_end, b'ipma')
    assert data[ipma] == 0 and data[ipma + 3] & 1 == 0, 'a version 0 ipma of 7-bit indices'
    at, hvcc, ispe = ipma + 8, None, None
    for _ in range(struct.unpack_from('>I', data, ipma + 4)[0]):
        item, n = struct.unpack_from('>HB', data, at)
        for index in data[at + 3:at + 3 + n]:
            kind, body, stop = properties[(index & 0x7F) - 1]
            if item == tile and kind == b'hvcC':
                hvcc = data[body - 8:stop]
            elif item == tile and kind == b'ispe':
                ispe = struct.unpack_from('>II', data, body + 4)
        at += 3 + n
    iloc, _ = heif.find_box(data, meta, meta_end, b'iloc')
    assert data[iloc] == 1, 'an iloc of version 1 expected'
    offset_size, length_size = data[iloc + 4] >> 4, data[iloc + 4] & 15
    base_size, index_size = data[iloc + 5] >> 4, data[iloc + 5] & 15
    at = iloc + 8

    def read(n):
        nonlocal at
        at += n
        return int.from_bytes(data[at - n:at], 'big')

    for _ in range(struct.unpack_from('>H', data, iloc + 6)[0]):
        item, _, _ = read(2), read(2), read(2)
        base = read(base_size)
        pieces = []
        for _ in range(read(2)):
            read(index_size)
            offset = base + read(offset_size)
            pieces.append((offset, read(length_size)))
        if item == tile:
            coded = b''.join(data[o:o + n] for o, n in pieces)
    return hvcc, ispe, coded


def heif_precheck_reproducers(write, decode_input):
    """The crafted HEIF files of make_heif_files.write_precheck_files() that
    the decode refuses before decoding, made of the seed's tile (those it
    decodes are fixtures of the decode tests only)."""
    seed = (Path(__file__).parent / 'corpus' / 'decode' / 'photo.heic').read_bytes()
    with tempfile.TemporaryDirectory() as made:
        heif.write_precheck_files(made, seed_tile(seed[1:]))
        for name in sorted(os.listdir(made)):
            if name in ('nested_grids_1.heic', 'tiles_512.heic', 'split_extents.heic'):
                continue
            data = Path(made, name).read_bytes()
            write('decode', 'heic_precheck_' + name, decode_input('.heic', data))
# --- HEIC files the pre-check lets through and the decode pays for ----------
# Each stands for a way the check in front of libheif and libheif itself part:
# they read other boxes, the check leaves out an image the decode makes, or
# the check's own work or the decode's grows with what the boxes say.

def heic_of_items(items, primaries, properties, associations, references, padding=0):
    """A HEIC file of items (id, type, data, in_idat, extents): coded data goes
    to mdat, records to idat; extents, when given, are the iloc extents
    (file offset, length; an offset of None is where mdat's data begins)
    instead. One pitm box per entry of primaries, in order; padding zero
    bytes at the end of mdat."""
    ftyp = heif.box(b"ftyp", b"heic" + struct.pack(">I", 0) + b"mif1heic")
    hdlr = heif.full_box(b"hdlr", 0, 0, struct.pack(">I", 0) + b"pict" + bytes(12) + b"\0")
    pitms = b"".join(heif.full_box(b"pitm", 0, 0, struct.pack(">H", p)) for p in primaries)
    infes = b"".join(heif.full_box(b"infe", 2, 0, struct.pack(">HH", item, 0) + kind + b"\0")
                     for item, kind, _, _, _ in items)
    iinf = heif.full_box(b"iinf", 0, 0, struct.pack(">H", len(items)) + infes)
    refs = b"".join(heif.box(kind, struct.pack(">HH", source, len(targets)) +
                             b"".join(struct.pack(">H", t) for t in targets))
                    for kind, source, targets in references)
    iref = heif.full_box(b"iref", 0, 0, refs)
    entries = b""
    for item, assoc in associations:
        entries += struct.pack(">HB", item, len(assoc))
        entries += b"".join(bytes([(0x80 if essential else 0) | index]) for index, essential in assoc)
    ipma = heif.full_box(b"ipma", 0, 0, struct.pack(">I", len(associations)) + entries)
    iprp = heif.box(b"iprp", heif.box(b"ipco", b"".join(properties)) + ipma)
    idat = heif.box(b"idat", b"".join(data for _, _, data, in_idat, _ in items if in_idat))
    # Items naming the same bytes (the same object) share them in mdat.
    stored = []
    for _, _, data, in_idat, extents in items:
        if not in_idat and extents is None and not any(data is d for d in stored):
            stored.append(data)

    def iloc(mdat_at):
        mdat_data_at = mdat_at
        out = struct.pack(">BBH", 0x44, 0x00, len(items))
        idat_at, places = 0, {}
        for data in stored:
            places[id(data)] = mdat_at
            mdat_at += len(data)
        for item, _, data, in_idat, extents in items:
            if in_idat:
                parts, method = [(idat_at, len(data))], 1
                idat_at += len(data)
            elif extents:
                parts, method = [(mdat_data_at if o is None else o, n) for o, n in extents], 0
            else:
                parts, method = [(places[id(data)], len(data))], 0
            out += struct.pack(">HHHH", item, method, 0, len(parts))
            out += b"".join(struct.pack(">II", offset, length) for offset, length in parts)
        return heif.full_box(b"iloc", 1, 0, out)

    def meta(mdat_at):
        return heif.full_box(b"meta", 0, 0, hdlr + pitms + iloc(mdat_at) + iinf + iref + iprp + idat)

    mdat_at = len(ftyp) + len(meta(0)) + 8
    mdat = heif.box(b"mdat", b"".join(stored) + bytes(padding))
    return ftyp + meta(mdat_at) + mdat


def coded_tile():
    """hvcC (whole box), ispe size and coded bytes of the corpus's tile."""
    return heif.coded_image(Path(__file__).parent / 'corpus' / 'heif_boxes' / 'tile_0_0.heic')


def with_sps_size(hvcc, width, height):
    """The hvcC box with its SPS announcing width x height."""
    body = bytearray(hvcc[8:])
    out, at = bytearray(body[:23]), 23
    for _ in range(body[22]):
        out += body[at:at + 3]
        count = struct.unpack_from(">H", body, at + 1)[0]
        at += 3
        for _ in range(count):
            length = struct.unpack_from(">H", body, at)[0]
            nal = bytes(body[at + 2:at + 2 + length])
            at += 2 + length
            if (nal[0] >> 1) & 0x3F == 33:
                nal = heif.resized_sps(nal, width, height)
            out += struct.pack(">H", len(nal)) + nal
    return heif.box(b"hvcC", bytes(out))


def auxc_alpha():
    return heif.full_box(b"auxC", 0, 0, b"urn:mpeg:hevc:2015:auxid:1\0")


def heic_two_primaries():
    """The decoder takes the first pitm, the check the last."""
    hvcc, (w, h), data = coded_tile()
    props = [hvcc, heif.ispe_box(w, h)]
    items = [(1, b"hvc1", data, False, None), (2, b"grid", heif.grid_data(1, 1, 19789, 19789), True, None)]
    assoc = [(1, [(1, True), (2, False)]), (2, [(2, False)])]
    return heic_of_items(items, [2, 1], props, assoc, [(b"dimg", 2, [1])])


def heic_tile_alpha():
    """A tile's alpha image, which the decoder decodes with the tile."""
    hvcc, (w, h), data = coded_tile()
    props = [hvcc, heif.ispe_box(w, h), with_sps_size(hvcc, 20000, 20000), auxc_alpha()]
    items = [(1, b"hvc1", data, False, None), (2, b"grid", heif.grid_data(1, 1, w, h), True, None),
             (3, b"hvc1", data, False, None)]
    assoc = [(1, [(1, True), (2, False)]), (2, [(2, False)]), (3, [(3, True), (2, False), (4, True)])]
    return heic_of_items(items, [2], props, assoc, [(b"dimg", 2, [1]), (b"auxl", 3, [1])])


def heic_nested_grids(side=8192, levels=8):
    """Grids of grids, each level within the limit alone; the decode holds
    every level's raster at once."""
    hvcc, _, data = coded_tile()
    props = [with_sps_size(hvcc, side, side), heif.ispe_box(side, side)]
    items = [(1, b"hvc1", data, False, None)]
    assoc = [(1, [(1, True), (2, False)])]
    refs = []
    for level in range(levels):
        grid = level + 2
        items.append((grid, b"grid", heif.grid_data(1, 1, side, side), True, None))
        assoc.append((grid, [(2, False)]))
        refs.append((b"dimg", grid, [grid - 1]))
    return heic_of_items(items, [levels + 1], props, assoc, refs)


def heic_tiles_of(cells, extents=None, padding=0):
    """A cells x cells grid of distinct tile items, all naming the tile's
    data (or the given extents)."""
    hvcc, (w, h), data = coded_tile()
    props = [hvcc, heif.ispe_box(w, h), heif.ispe_box(w * cells, h * cells)]
    count = cells * cells
    items = [(n + 1, b"hvc1", data, False, extents) for n in range(count)]
    items.append((count + 1, b"grid", heif.grid_data(cells, cells, w * cells, h * cells), True, None))
    assoc = [(n + 1, [(1, True), (2, False)]) for n in range(count)] + [(count + 1, [(3, False)])]
    return heic_of_items(items, [count + 1], props, assoc,
                         [(b"dimg", count + 1, list(range(1, count + 1)))], padding)


def heif_box_reproducers(write):
    tile = coded_tile()
    # What libheif reads beyond a reader of its own: the last of two meta
    # boxes, a reference hidden in a longer one, metadata it keeps.
    write('heif_boxes', 'heic_second_meta.heic', heif.second_meta(tile))
    write('heif_boxes', 'heic_padded_reference.heic', heif.padded_reference(tile))
    write('heif_boxes', 'heic_metadata_overlapping_extents.heic',
          heif.metadata_items(tile, 64, b'Exif', 31, 1 << 20, cdsc=True))
    write('heif_boxes', 'heic_zero_width_extents.heic', heif.zero_width_extents(tile))
    write('heif_boxes', 'heic_two_primaries.heic', heic_two_primaries())
    write('heif_boxes', 'heic_tile_alpha_20000.heic', heic_tile_alpha())
    write('heif_boxes', 'heic_nested_grids.heic', heic_nested_grids())
    write('heif_boxes', 'heic_shared_tile_data.heic', heic_tiles_of(128))
    write('heif_boxes', 'heic_whole_file_extents.heic',
          heic_tiles_of(20, extents=[(None, 0)] * 32, padding=1 << 20))


def main():
    out = sys.argv[1]
    os.makedirs(os.path.join(out, 'exif'), exist_ok=True)
    os.makedirs(os.path.join(out, 'decode'), exist_ok=True)
    os.makedirs(os.path.join(out, 'heif_boxes'), exist_ok=True)

    def write(sub, name, data):
        with open(os.path.join(out, sub, name), 'wb') as f:
            f.write(data)

    def decode_input(ext, data):
        return bytes([DECODE_EXTENSIONS.index(ext)]) + data

    write('exif', 'exif_cpu_bomb.jpg', exif_bomb_jpeg())
    write('exif', 'exif_cpu_bomb.png', exif_bomb_png())
    write('decode', 'embedded_jpeg_candidates.dng',
          decode_input('.dng', bytes(16) + huge_header_jpeg() * 200))
    write('decode', 'png_text_chunk_2GiB.png', decode_input('.png', text_chunk_2gib_png()))
    write('decode', 'heic_grid_tile_bomb.heic', decode_input('.heic', grid_bomb_heic()))
    heif_precheck_reproducers(write, decode_input)
    heif_box_reproducers(write)


if __name__ == '__main__':
    main()
