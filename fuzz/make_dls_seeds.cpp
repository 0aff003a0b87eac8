// Writes the DLS fuzzer's seed corpus (fuzz/corpus/dls/) with the tests'
// collection builder. Run by hand after changing the seeds:
//   cmake --build <dir> --target make_dls_seeds && <dir>/fuzz/make_dls_seeds fuzz/corpus/dls
#include <cstdio>
#include <string>
#include <vector>

#include "dls_builder.h"

using namespace dlstest;

static bool write(const std::string& dir, const char* name, const std::vector<uint8_t>& bytes) {
    std::string path = dir + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];

    // Two instruments, three waves of different formats, one looped.
    CollectionPlan basic;
    basic.instruments = {{"Piano", 2, 0, 0}, {"Strings", 1, 0, 0}};
    WavePlan a, b, c;
    a.name = "s16";
    a.channels = 2;
    a.dataBytes = 40;
    b.name = "u8";
    b.bits = 8;
    b.dataBytes = 21;
    c.name = "s24";
    c.bits = 24;
    c.dataBytes = 30;
    c.loopCount = 1;
    c.loopStart = 2;
    c.loopLength = 5;
    basic.waves = {a, b, c};

    // Articulation at both levels, a collection name, data before format.
    CollectionPlan rich;
    rich.collectionName = "Bank";
    rich.instruments = {{"Lead", 2, 2, 1}, {"", 1, 0, 2}};
    WavePlan f;
    f.name = "float";
    f.tag = 3;
    f.bits = 32;
    f.dataBytes = 16;
    f.dataFirst = true;
    rich.waves = {f, b};

    // One instrument, no wave pool.
    CollectionPlan bare;
    bare.instruments = {{"only", 1, 0, 0}};

    // Empty lists and nesting.
    DlsBuilder nested;
    nested.begin("RIFF", "DLS ").chunk("colh", DlsBuilder::colh(1));
    nested.begin("LIST", "lins").begin("LIST", "ins ").chunk("insh", DlsBuilder::insh(1));
    nested.begin("LIST", "lrgn").begin("LIST", "rgn ").chunk("rgnh", DlsBuilder::rgnh()).end().end();
    nested.begin("LIST", "INFO").end().end().end();
    nested.chunk("ptbl", DlsBuilder::ptbl(2)).begin("LIST", "wvpl").begin("LIST", "wave").end();
    writeWave(nested, a);
    nested.end();
    for (int i = 0; i < 6; ++i) nested.begin("LIST", "deep");
    for (int i = 0; i < 6; ++i) nested.end();
    nested.end();

    // Counts after their entries: colh last, insh after the regions, data
    // before fmt.
    DlsBuilder late;
    late.begin("RIFF", "DLS ").begin("LIST", "lins").begin("LIST", "ins ").begin("LIST", "lrgn");
    late.begin("LIST", "rgn ").chunk("rgnh", DlsBuilder::rgnh()).chunk("wlnk", DlsBuilder::wlnk(0)).end().end();
    late.begin("LIST", "INFO").chunk("INAM", DlsBuilder::name("late")).end().chunk("insh", DlsBuilder::insh(1));
    late.end().end().chunk("ptbl", DlsBuilder::ptbl(1)).begin("LIST", "wvpl").begin("LIST", "wave").data(24);
    late.chunk("fmt ", DlsBuilder::fmt(1, 2, 8000, 16)).end().end().chunk("colh", DlsBuilder::colh(1)).end();

    // The rich collection with every list's children out of the usual
    // order: counts after their entries, articulation before the regions.
    CollectionPlan shuffled = rich;
    shuffled.order = {"LCWPIV", "ahri", "lash", "sdif"};

    bool ok = write(dir, "any_order.dls", buildCollection(shuffled)) && write(dir, "late_counts.dls", late.bytes()) && write(dir, "basic.dls", buildCollection(basic)) && write(dir, "rich.dls", buildCollection(rich)) &&
              write(dir, "bare.dls", buildCollection(bare)) && write(dir, "nested.dls", nested.bytes());
    if (!ok) std::perror(dir.c_str());
    return ok ? 0 : 1;
}
