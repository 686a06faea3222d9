#!/usr/bin/env python3
"""Builds the "mixed" benchmark folder: a tree like an office file share.

Usage: gen_mixed.py OUTDIR

  OUTDIR/mixed : a few hundred files of mixed sizes (about 384 MiB) in
                 department and year folders. About a third of the bytes are
                 already compressed: random bytes standing for photos, videos,
                 archives and scanned documents (.jpg .png .mp4 .zip .pdf).
                 The rest is documents and text: letters and reports,
                 spreadsheets as CSV, exported logs, HTML and XML, source code.

Everything comes from fixed seeds, so two runs give byte-identical trees.
Needs Python >= 3.9 (random.Random.randbytes).
"""
import math
import os
import random
import sys

KiB = 1024
MiB = 1024 * KiB

TEXT_BYTES = 256 * MiB        # documents and text
COMPRESSED_BYTES = 128 * MiB  # already compressed

DEPARTMENTS = ["Contabilidad", "Ventas", "Recursos Humanos", "Sistemas", "Direccion", "Compras", "Juridico"]
YEARS = ["2022", "2023", "2024"]

WORDS = ("el la de que y a en un ser se no haber por con su para como estar tener le lo todo pero mas hacer "
         "o poder decir este ir otro ese si me ya ver porque dar cuando muy sin vez mucho saber sobre tambien "
         "factura cliente pedido pago saldo periodo total importe cuenta contrato proveedor entrega informe "
         "reunion proyecto presupuesto nomina empleado sucursal inventario almacen respaldo servidor red "
         "archivo carpeta usuario acceso sistema equipo licencia soporte auditoria impuesto poliza").split()
WEIGHTS = [1.0 / (i + 1) ** 1.1 for i in range(len(WORDS))]


def lognormal_size(r, median, sigma, lo, hi):
    return int(min(hi, max(lo, r.lognormvariate(math.log(median), sigma))))


def prose(r, n):
    out, size = [], 0
    while size < n:
        words = r.choices(WORDS, WEIGHTS, k=400)
        para = []
        i = 0
        while i < len(words):
            k = 6 + r.randrange(14)
            para.append(" ".join(words[i:i + k]).capitalize() + ".")
            i += k
        s = " ".join(para) + "\n\n"
        out.append(s)
        size += len(s)
    return "".join(out)[:n]


def csv(r, n):
    out = ["folio,fecha,cliente,concepto,importe,moneda,estado\n"]
    size, folio = len(out[0]), r.randrange(10000, 90000)
    while size < n:
        folio += 1
        s = "%d,2024-%02d-%02d,C%05d,%s %s,%d.%02d,%s,%s\n" % (
            folio, 1 + r.randrange(12), 1 + r.randrange(28), r.randrange(5000),
            r.choice(WORDS), r.choice(WORDS), r.randrange(100000), r.randrange(100),
            r.choice(("MXN", "USD", "EUR")), r.choice(("pagada", "pendiente", "cancelada")))
        out.append(s)
        size += len(s)
    return "".join(out)[:n]


def log(r, n):
    out, size, t = [], 0, r.randrange(10 ** 6)
    levels = ["INFO"] * 12 + ["WARN"] * 3 + ["ERROR"]
    while size < n:
        t += r.randrange(5000)
        s = "2024/%02d/%02d %02d:%02d:%02d %s [%s] %s %s id=%d ms=%d\n" % (
            1 + (t // 86400000) % 12, 1 + (t // 3600000) % 28, (t // 3600000) % 24, (t // 60000) % 60,
            (t // 1000) % 60, r.choice(levels), r.choice(("web", "db", "mail", "respaldo", "vpn")),
            r.choice(WORDS), r.choice(WORDS), r.randrange(10 ** 6), r.randrange(3000))
        out.append(s)
        size += len(s)
    return "".join(out)[:n]


def markup(r, n):
    out = ['<?xml version="1.0" encoding="UTF-8"?>\n<documentos>\n']
    size = len(out[0])
    while size < n:
        s = ('  <documento folio="%d" tipo="%s">\n    <titulo>%s</titulo>\n    <importe moneda="MXN">%d.%02d'
             '</importe>\n    <nota>%s</nota>\n  </documento>\n') % (
            r.randrange(10 ** 6), r.choice(("factura", "nota", "recibo")), prose(r, 40 + r.randrange(40)).strip(),
            r.randrange(100000), r.randrange(100), prose(r, 80 + r.randrange(200)).strip())
        out.append(s)
        size += len(s)
    return "".join(out)[:n]


def code(r, n):
    out, size, f = [], 0, 0
    while size < n:
        f += 1
        s = ("def %s_%s_%d(registro, opciones=None):\n    total = %d\n    for clave, valor in registro.items():\n"
             "        if valor and clave.startswith(%r):\n            total += len(str(valor)) * %d\n"
             "    return total\n\n\n") % (r.choice(WORDS), r.choice(WORDS), f, r.randrange(1000), r.choice(WORDS),
                                        1 + r.randrange(9))
        out.append(s)
        size += len(s)
    return "".join(out)[:n]


TEXT_KINDS = [(prose, ".txt"), (prose, ".rtf"), (csv, ".csv"), (log, ".log"), (markup, ".xml"), (code, ".py")]
COMPRESSED_KINDS = [".jpg", ".jpg", ".jpg", ".png", ".pdf", ".zip", ".mp4"]


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "."
    root = os.path.join(out, "mixed")
    plan = random.Random(4000)
    files = []  # (relative path, kind index or None for compressed, size, seed)
    text = 0
    n = 0
    while text < TEXT_BYTES:
        size = lognormal_size(plan, 192 * KiB, 1.6, 200, 24 * MiB)
        size = min(size, TEXT_BYTES - text) if TEXT_BYTES - text > 4 * KiB else size
        k = plan.randrange(len(TEXT_KINDS))
        files.append((k, size, plan.getrandbits(32)))
        text += size
        n += 1
    comp = 0
    while comp < COMPRESSED_BYTES:
        size = lognormal_size(plan, 1 * MiB, 1.2, 20 * KiB, 40 * MiB)
        size = min(size, COMPRESSED_BYTES - comp) if COMPRESSED_BYTES - comp > 20 * KiB else size
        files.append((None, size, plan.getrandbits(32)))
        comp += size
    plan.shuffle(files)

    names = set()
    for i, (k, size, seed) in enumerate(files):
        folder = os.path.join(plan.choice(DEPARTMENTS), plan.choice(YEARS))
        if plan.random() < 0.4:
            folder = os.path.join(folder, plan.choice(WORDS).capitalize())
        ext = TEXT_KINDS[k][1] if k is not None else plan.choice(COMPRESSED_KINDS)
        name = os.path.join(folder, "%s_%s_%03d%s" % (plan.choice(WORDS), plan.choice(WORDS), i, ext))
        assert name not in names
        names.add(name)
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        r = random.Random(seed)
        with open(path, "wb") as f:
            if k is None:
                left = size
                while left > 0:
                    step = min(left, 8 * MiB)
                    f.write(r.randbytes(step))
                    left -= step
            else:
                f.write(TEXT_KINDS[k][0](r, size).encode("ascii"))
    # A few empty folders and files, as shares have them.
    for d in DEPARTMENTS[:3]:
        os.makedirs(os.path.join(root, d, "Temporal"), exist_ok=True)
    open(os.path.join(root, DEPARTMENTS[0], "vacio.txt"), "wb").close()
    print("%d files, %d bytes of text, %d bytes already compressed" % (len(files) + 1, text, comp))


if __name__ == "__main__":
    main()
