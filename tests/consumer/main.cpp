// Uses the installed headers and library: the entry, a plain-named helper
// and the pool, through the one umbrella header.
#include <tavi.h>

#include <cstdio>
#include <cstring>

int main() {
    TAVI::TAVI_CODEC_DESCRIPTION_EX* description = TAVIGetCodecDescriptionEx();
    if (!description || std::strcmp(description->name, "TAVI DLS Codec") != 0) return 1;
    TAVI::MemPool pool;
    EngineGlobals globals{nullptr, &pool};
    TAVI::gGlobal = &globals;
    char* copy = TAVI_strdup("installed");
    if (!copy || TAVI_strlen(copy) != 9) return 2;
    pool.free(copy, "consumer", __LINE__, 0);
    std::puts("consumer ok");
    return 0;
}
