// A library that loads but is not the codec, for the plug-in search: built
// once without any entry, and once (TAVI_FAKE_ENTRY) with an entry whose
// description is all zero, so it names no sound type and no callbacks.
#include "tavi_codec.h"

#ifdef TAVI_FAKE_ENTRY
extern "C" __attribute__((visibility("default"))) TAVI::TAVI_CODEC_DESCRIPTION_EX* TAVIGetCodecDescriptionEx() {
    alignas(TAVI::TAVI_CODEC_DESCRIPTION_EX) static unsigned char zero[sizeof(TAVI::TAVI_CODEC_DESCRIPTION_EX)];
    return reinterpret_cast<TAVI::TAVI_CODEC_DESCRIPTION_EX*>(zero);
}
#else
extern "C" __attribute__((visibility("default"))) int taviFakePlugin() { return 1; }
#endif
