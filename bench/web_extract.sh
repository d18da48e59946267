#!/usr/bin/env bash
# Page extraction beside libxml2's bare parse of the same pages, both measured in this one run.
# Generates about 64 MiB of large pages (1 to 4 MiB each: article pages, table pages that take
# the fallback, search pages, and one hostile page of white-space-only lists nested near the
# parser's depth limit), times `xmllint --html --noout --nonet` over them and the extraction
# (read, decode, parse, extract; the search parser for search pages) over the same files.
# Three more pages of 4 MiB each nest divisions 5,000 and 50,000 deep, over and over, with a
# paragraph inside and after each nesting, the third (deepstray) with 5,000 end tags that match
# nothing inside each nesting: the extraction flattens them past its depth bound, and its time
# should not grow with the depth. xmllint reads these with --huge (without it, it stops at 256
# levels), which shows what lifting the parser's limit would cost on the third; they are left out
# of "all".
# Three hostile pages of 512 KiB, each a shape that once cost time quadratic in its size, are left
# out of "all" too: titles without an end tag, with markup after each ("<title>x</p>" over and
# over: titlemarkup) and without ("<title>a": titleopen), and one start tag of 75,000 attributes
# (attributes), which libxml2 alone reads in quadratic time. libxml2 nests such titles in one
# another, so xmllint reads the two title pages with --huge as well (without it, it stops at 256
# levels, a few KiB into the page).
# Eight more pages of 128 KiB (prefixes) each start with a shape on which a guard and libxml2,
# each reading the page, once read it differently (a comment ended by "--!>", "<?" without a
# name, a doctype with ">" in a quoted literal, "<script></head>", "<script><noscript>",
# "<style><body>", "<style><frameset>", "<script></scriptx><!--</script>"), followed by one
# element of about 20,000 attributes, all different, which libxml2 alone reads in quadratic time;
# they are left out of "all" too.
# Figures are medians of five runs (WEB_EXTRACT_ROUNDS to change that).
# Usage: bench/web_extract.sh <release build folder>
set -euo pipefail
build=${1:-build/release}
bench="$build/bench/tavrix_web_extract_bench"
if [ ! -x "$bench" ]; then
  echo "web_extract: $bench is not built" >&2
  exit 1
fi
command -v xmllint >/dev/null || { echo "web_extract: xmllint is missing (libxml2-utils)" >&2; exit 1; }

pages=$(mktemp -d)
trap 'rm -rf "$pages"' EXIT

python3 - "$pages" <<'PY'
import random, sys, urllib.parse
folder = sys.argv[1]
rng = random.Random(20240601)
MiB = 1024 * 1024
words = ("the of and to in is you that it was for on are as with they at be this have from or one "
         "had by word but not what all were we when your can said there use each which she do how "
         "their if will up other about out many then them these so some her would make like him "
         "into time has look two more write go see number no way could people my than first water "
         "been call who oil its now find long down day did get come made may part supplier price "
         "delivery bulk order quality steel copper valve pump sensor café naïve Straße München "
         "東京 Привет déjà résumé").split()
prices = ["$1,299.99", "£999", "€12.50", "₹45,000", "USD 250", "INR 1,200.5", "$ 19.99"]

def sentence(n):
    out = []
    for _ in range(n):
        out.append(rng.choice(words))
        if rng.random() < 0.01:
            out.append(rng.choice(prices))
    return " ".join(out)

def inline(n):
    text = sentence(n).split(" ")
    for i in range(0, len(text), 9):
        tag = rng.choice(["a href=\"/x\"", "em", "strong", "span class=\"k\""])
        name = tag.split(" ")[0]
        text[i] = f"<{tag}>{text[i]}</{name}>"
    return " ".join(text)

def head(title):
    return (f'<!DOCTYPE html>\n<html lang="en"><head><meta charset="utf-8"><title>{title}</title>'
            '<style>body{font:14px sans-serif}.k{color:#333}</style>'
            '<script>window.analytics = {"page": "x", "items": [1, 2, 3]};</script></head>\n<body>\n')

def nav():
    items = "".join(f'<li><a href="/s/{i}">{rng.choice(words)}</a></li>' for i in range(30))
    return f'<header><nav><ul class="menu">{items}</ul></nav></header>\n'

def article(size):
    parts = [head(sentence(6)), nav(), '<main><article>\n', f'<h1>{sentence(7)}</h1>\n']
    total = sum(map(len, parts))
    while total < size:
        r = rng.random()
        if r < 0.1:
            piece = f'<h2>{sentence(5)}</h2>\n'
        elif r < 0.25:
            piece = "<ul>" + "".join(f"<li>{inline(rng.randint(4, 16))}</li>" for _ in range(rng.randint(3, 6))) + "</ul>\n"
        elif r < 0.3:
            piece = f'<figure><img src="/i/{rng.randint(0, 999)}.png" alt="{sentence(4)}"><figcaption>{sentence(8)}</figcaption></figure>\n'
        else:
            piece = f'<p>{inline(rng.randint(30, 120))}</p>\n'
        parts.append(piece)
        total += len(piece.encode())
    parts.append('</article></main>\n<footer><p>' + sentence(20) + '</p></footer>\n</body></html>\n')
    return "".join(parts)

def table(size):
    parts = [head("Suppliers " + sentence(3)), nav(), '<div class="wrap"><table class="grid">\n',
             '<tr><th>Supplier</th><th>Product</th><th>Price</th><th>Stock</th><th>Notes</th></tr>\n']
    total = sum(map(len, parts))
    while total < size:
        row = (f'<tr><td>{sentence(3).title()} Ltd.</td><td>{sentence(4)}</td>'
               f'<td>{rng.choice(prices)}</td><td>{rng.randint(0, 99999)}</td>'
               f'<td>{sentence(rng.randint(6, 24))}</td></tr>\n')
        parts.append(row)
        total += len(row.encode())
    parts.append('</table></div>\n</body></html>\n')
    return "".join(parts)

def search(size):
    parts = [head(sentence(3) + " at DuckDuckGo"), '<div id="links" class="results">\n']
    total = sum(map(len, parts))
    n = 0
    while total < size:
        target = f"https://site{n}.example/{'/'.join(sentence(3).split())}?q={n}"
        href = "//duckduckgo.com/l/?uddg=" + urllib.parse.quote(target, safe="") + f"&amp;rut={rng.getrandbits(64):016x}"
        result = (f'<div class="result results_links results_links_deep web-result "><div class="links_main links_deep result__body">'
                  f'<h2 class="result__title"><a rel="nofollow" class="result__a" href="{href}">{inline(rng.randint(3, 9))}</a></h2>'
                  f'<div class="result__extras"><div class="result__extras__url"><span class="result__icon"><img class="result__icon__img" src="/ip3/site{n}.ico"></span>'
                  f'<a class="result__url" href="{href}">site{n}.example</a></div></div>'
                  f'<a class="result__snippet" href="{href}">{inline(rng.randint(15, 40))}</a><div class="clear"></div></div></div>\n')
        parts.append(result)
        total += len(result.encode())
        n += 1
    parts.append('</div>\n</body></html>\n')
    return "".join(parts)

def hostile(size):
    # Blocks of lists nested 125 deep (250 levels with html and body under the limit of 256),
    # holding only white space: every item is a candidate paragraph of its own.
    block = "<ul><li> \n " * 125 + "\t" + "</li></ul>" * 125 + "\n"
    parts = ['<!DOCTYPE html>\n<html><head><meta charset="utf-8"><title>hostile</title></head><body>\n']
    total = len(parts[0])
    while total < size:
        parts.append(block)
        total += len(block)
    parts.append("</body></html>\n")
    return "".join(parts)

def deep(size, depth, stray=0):
    # Divisions nested `depth` deep with words on the way down, `stray` end tags that match
    # nothing, a paragraph at the bottom and one after the nesting, over and over.
    parts = ['<!DOCTYPE html>\n<html><head><meta charset="utf-8"><title>deep</title></head><body><main>\n']
    total = len(parts[0])
    while total < size:
        down = "".join("<div>" + (sentence(3) if i % 100 == 0 else "") for i in range(depth))
        block = (down + "</span>" * stray + f"<p>{sentence(12)}</p>" + "</div>" * depth +
                 f"\n<p>{sentence(12)}</p>\n")
        parts.append(block)
        total += len(block.encode())
    parts.append("</main></body></html>\n")
    return "".join(parts)

# 24 ordinary pages from 1 to 4 MiB (60 MiB), the 4 MiB hostile page and the three deep ones.
plan = [("article", article, 9), ("table", table, 8), ("search", search, 7)]
sizes = [MiB + (3 * MiB - 65536) * i // 23 for i in range(24)]
rng.shuffle(sizes)
for kind, make, count in plan:
    for i in range(count):
        with open(f"{folder}/{kind}-{i:02d}.html", "w", encoding="utf-8") as out:
            out.write(make(sizes.pop()))
with open(f"{folder}/hostile-00.html", "w", encoding="utf-8") as out:
    out.write(hostile(4 * MiB - 4096))

def repeated(unit, size):
    return (unit * (size // len(unit) + 1))[:size]

attributes = "<!DOCTYPE html>\n<html><body><div" + "".join(f" a{i}" for i in range(75_000)) + ">text</div>\n"
for name, page in (("titlemarkup", repeated("<title>x</p>", MiB // 2)),
                   ("titleopen", repeated("<title>a", MiB // 2)), ("attributes", attributes)):
    with open(f"{folder}/{name}-00.html", "w", encoding="utf-8") as out:
        out.write(page)
unique = "<div" + "".join(f" a{i}" for i in range(20_000)) + ">text</div>\n"
prefixes = ["<!-- note --!>", "<? ", '<!DOCTYPE x SYSTEM "><!--">', "<script></head>",
            "<script><noscript>", "<style><body>", "<style><frameset>",
            "<script></scriptx><!--</script>"]
for i, prefix in enumerate(prefixes):
    with open(f"{folder}/prefixes-{i:02d}.html", "w", encoding="utf-8") as out:
        out.write(prefix + unique[:128 * 1024 - len(prefix) - 15] + ">text</div>\n")
for name, depth, stray in (("deep5k", 5_000, 0), ("deep50k", 50_000, 0), ("deepstray", 5_000, 5_000)):
    with open(f"{folder}/{name}-00.html", "w", encoding="utf-8") as out:
        out.write(deep(4 * MiB - 65536, depth, stray))
PY

python3 - "$pages" "$bench" <<'PY'
import glob, json, os, statistics, subprocess, sys, time
folder, bench = sys.argv[1], sys.argv[2]
apart = ["deep5k", "deep50k", "deepstray", "titlemarkup", "titleopen", "attributes", "prefixes"]
kinds = ["article", "table", "search", "hostile", *apart, "all"]
rounds = int(os.environ.get("WEB_EXTRACT_ROUNDS", "5"))

def files(kind):
    if kind == "all":
        return sorted(p for p in glob.glob(f"{folder}/*.html")
                      if os.path.basename(p).split("-")[0] not in apart)
    return sorted(glob.glob(f"{folder}/{kind}-*.html"))

def xmllint_ms(paths):
    nested = ("deep", "titlemarkup", "titleopen")
    huge = ["--huge"] if all(os.path.basename(p).startswith(nested) for p in paths) else []
    start = time.perf_counter()
    subprocess.run(["xmllint", "--html", "--noout", "--nonet", *huge, *paths],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    return (time.perf_counter() - start) * 1000

def extraction_ms(kind):
    out = subprocess.run([bench, f"--benchmark_filter=BM_Extract/{kind}/", "--benchmark_format=json"],
                         env={**os.environ, "TAVRIX_WEB_BENCH_PAGES": folder},
                         capture_output=True, text=True, check=True).stdout
    run = json.loads(out)["benchmarks"][0]
    if "error_message" in run:
        sys.exit(f"web_extract: {run['error_message']}")
    return run["real_time"]

# The two are measured in turn, kind by kind, so that a change in the machine's load between
# them weighs on both alike.
theirs = {kind: [] for kind in kinds}
ours = {kind: [] for kind in kinds}
for _ in range(rounds):
    for kind in kinds:
        theirs[kind].append(xmllint_ms(files(kind)))
        ours[kind].append(extraction_ms(kind))

print(f"{'pages':11s} {'files':>5s} {'MiB':>5s} {'xmllint parse':>14s} {'(min-max)':>13s} "
      f"{'extraction':>11s} {'(min-max)':>13s} {'ratio':>6s}")
for kind in kinds:
    paths = files(kind)
    mib = sum(os.path.getsize(p) for p in paths) / (1024 * 1024)
    a, b = statistics.median(theirs[kind]), statistics.median(ours[kind])
    spread = lambda runs: f"({min(runs):.0f}-{max(runs):.0f})"
    print(f"{kind:11s} {len(paths):5d} {mib:5.1f} {a:11.0f} ms {spread(theirs[kind]):>13s} "
          f"{b:8.0f} ms {spread(ours[kind]):>13s} {b / a:6.2f}")
ratio = statistics.median(ours["all"]) / statistics.median(theirs["all"])
load = os.getloadavg()
print(f"medians of {rounds} runs; load average {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}; "
      "extraction = read + decode + parse + extract "
      "(search pages: parse_duckduckgo_html, limit 5)")
print(f"target: extraction at most 1.5 x the bare parse over all pages: "
      f"{'met' if ratio <= 1.5 else 'MISSED'} ({ratio:.2f})")
PY
