/*
 * Compresses texture resources read from text descriptions into block-compressed mip levels and
 * saves them as texture files, using NVIDIA Texture Tools loaded on first use.
 * TextureCompress::Compress passes one four-byte-per-pixel bitmap through the library, and
 * OurOutputHandler collects each emitted level into TextureCompress::levels. CompressAsciiResource
 * applies the description's options (size limits, forced options, compression keywords), picks a
 * format for each layer, compresses every layer into compressed_, and serves GetMip from those
 * results. GetMipLock must come before GetMip and GetMipUnlock after it, because the lock fills
 * compressed_ and the unlock frees it. WriteOutputFile writes to a temporary file and renames it
 * over the output only once the write is complete.
 */
#include "kelvaro/plugins/TextureCompress.h"

#include "vokbase/ConfigParser.h"

#include "vokbase/File.h"
#include "vokbase/Options.h"
#include "vokbase/VokString.h"
#include "vokbase/platform/FileReplace.h"
#include "vokbase/platform/Module.h"

#include <nvtt/nvtt.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <strings.h>
#include <type_traits>

namespace {

// The description keys that the options may carry, in the engine's order.
const char *const kOptionKeys[] = {"Hint", "AlphaHint", "Anisotropy", "AutoMip",
                                   "MagFilter", "MinFilter", "MipFilter", "Tile"};

// An absent option and an option with null text both give an empty string, so callers cannot tell
// them apart.
std::string OptionText(const Vok::Options &options, const char *name) {
    Vok::String value;
    if (!options.Get(name, value)) return std::string();
    const char *text = value;
    return text ? text : "";
}

// Each image the library emits goes into a new raw bitmap sized by beginImage's byte count, and a
// bitmap is handed on only when the next one begins or Flush runs. Any level still being filled is
// deleted with the handler, so a level is discarded if Flush never runs.
class OurOutputHandler : public nvtt::OutputHandler {
public:
    explicit OurOutputHandler(TextureCompress &target) : target_(target) {}
    ~OurOutputHandler() override { delete filling_; }

    // Flushing first keeps levels in emission order. With an invalid size filling_ stays null, and
    // writeData rejects data until the next valid beginImage.
    void beginImage(int size, int width, int height, int, int, int) override {
        Flush();
        if (size < 0 || width <= 0 || height <= 0) return;
        filling_ = new Vok::Bitmap(uint32_t(width), uint32_t(height), Vok::Bitmap::kRaw, uint32_t(size));
        written_ = 0;
    }
    bool writeData(const void *data, int size) override {
        // The sum is taken in 64 bits so it cannot wrap. For example, a 16-byte level with 12
        // bytes written rejects an 8-byte write.
        if (!filling_ || size < 0 || uint64_t(written_) + uint32_t(size) > filling_->GetDataSize()) return false;
        std::memcpy(filling_->GetData() + written_, data, size_t(size));
        written_ += uint32_t(size);
        return true;
    }
    // Hands the level being filled to the target.
    void Flush() {
        // Ownership passes to target, whose destructor deletes every level.
        if (filling_) target_.levels.push_back(filling_);
        filling_ = nullptr;
    }

private:
    TextureCompress &target_;
    Vok::Bitmap *filling_ = nullptr;
    uint32_t written_ = 0;
};

// NVIDIA Texture Tools is loaded when the first texture is compressed, not
// at the program's start: most commands compress none, and the library
// brings a dozen image libraries with it. Its calls are taken by their
// exported names (a member function takes its object first); each object is
// made and destroyed through them in storage of the header's size.
#define MORVEX_NVTT_CALLS(X)                                                                                     \
    X(inputMake, void (*)(nvtt::InputOptions *), "_ZN4nvtt12InputOptionsC1Ev")                                 \
    X(inputDestroy, void (*)(nvtt::InputOptions *), "_ZN4nvtt12InputOptionsD1Ev")                              \
    X(setTextureLayout, void (*)(nvtt::InputOptions *, nvtt::TextureType, int, int, int),                       \
      "_ZN4nvtt12InputOptions16setTextureLayoutENS_11TextureTypeEiii")                                          \
    X(setMipmapData, bool (*)(nvtt::InputOptions *, const void *, int, int, int, int, int),                     \
      "_ZN4nvtt12InputOptions13setMipmapDataEPKviiiii")                                                         \
    X(setMipmapGeneration, void (*)(nvtt::InputOptions *, bool, int),                                            \
      "_ZN4nvtt12InputOptions19setMipmapGenerationEbi")                                                         \
    X(setNormalMap, void (*)(nvtt::InputOptions *, bool), "_ZN4nvtt12InputOptions12setNormalMapEb")             \
    X(setWrapMode, void (*)(nvtt::InputOptions *, nvtt::WrapMode), "_ZN4nvtt12InputOptions11setWrapModeENS_8WrapModeE") \
    X(compressionMake, void (*)(nvtt::CompressionOptions *), "_ZN4nvtt18CompressionOptionsC1Ev")               \
    X(compressionDestroy, void (*)(nvtt::CompressionOptions *), "_ZN4nvtt18CompressionOptionsD1Ev")            \
    X(setFormat, void (*)(nvtt::CompressionOptions *, nvtt::Format), "_ZN4nvtt18CompressionOptions9setFormatENS_6FormatE") \
    X(setQuality, void (*)(nvtt::CompressionOptions *, nvtt::Quality),                                           \
      "_ZN4nvtt18CompressionOptions10setQualityENS_7QualityE")                                                  \
    X(outputMake, void (*)(nvtt::OutputOptions *), "_ZN4nvtt13OutputOptionsC1Ev")                              \
    X(outputDestroy, void (*)(nvtt::OutputOptions *), "_ZN4nvtt13OutputOptionsD1Ev")                           \
    X(setOutputHandler, void (*)(nvtt::OutputOptions *, nvtt::OutputHandler *),                                 \
      "_ZN4nvtt13OutputOptions16setOutputHandlerEPNS_13OutputHandlerE")                                         \
    X(setErrorHandler, void (*)(nvtt::OutputOptions *, nvtt::ErrorHandler *),                                   \
      "_ZN4nvtt13OutputOptions15setErrorHandlerEPNS_12ErrorHandlerE")                                           \
    X(setOutputHeader, void (*)(nvtt::OutputOptions *, bool), "_ZN4nvtt13OutputOptions15setOutputHeaderEb")     \
    X(compressorMake, void (*)(nvtt::Compressor *), "_ZN4nvtt10CompressorC1Ev")                                \
    X(compressorDestroy, void (*)(nvtt::Compressor *), "_ZN4nvtt10CompressorD1Ev")                             \
    X(enableCudaAcceleration, void (*)(nvtt::Compressor *, bool), "_ZN4nvtt10Compressor22enableCudaAccelerationEb") \
    X(process,                                                                                                   \
      bool (*)(const nvtt::Compressor *, const nvtt::InputOptions &, const nvtt::CompressionOptions &,           \
               const nvtt::OutputOptions &),                                                                     \
      "_ZNK4nvtt10Compressor7processERKNS_12InputOptionsERKNS_18CompressionOptionsERKNS_13OutputOptionsE")      \
    X(errorString, const char *(*)(nvtt::Error), "_ZN4nvtt11errorStringENS_5ErrorE")

// One function pointer for each entry of the call list, all null until resolved; type_identity_t
// lets a function-pointer type appear in an ordinary member declaration.
struct NvttCalls {
#define MORVEX_NVTT_DECLARE(member, type, symbol) std::type_identity_t<type> member = nullptr;
    MORVEX_NVTT_CALLS(MORVEX_NVTT_DECLARE)
#undef MORVEX_NVTT_DECLARE
};

// The library's calls, loaded on the first call; null when it cannot be
// loaded, with the reason in error.
const NvttCalls *Nvtt(std::string &error) {
    // reason is static so the one-time loader can fill it and every later call can still report
    // it.
    static std::string reason;
    // The lambda runs once, on the first call, so a failed load is never retried; every later call
    // gets the same null and the same reason.
    static const NvttCalls *const calls = []() -> const NvttCalls * {
        static NvttCalls loaded;
        // reason is passed so the platform call can fill it when the library cannot be opened.
        void *library = Vok::Platform::OpenSystemLibrary("libnvtt.so.2", reason);
        if (!library) return nullptr;
#define MORVEX_NVTT_RESOLVE(member, type, symbol)                                                                \
    loaded.member = reinterpret_cast<type>(Vok::Platform::ModuleSymbol(library, symbol));                         \
    if (!loaded.member) {                                                                                        \
        reason = "libnvtt.so.2 has no " #member;                                                                 \
        return nullptr;                                                                                          \
    }
        // Resolution stops at the first missing symbol, and reason then names that member.
        MORVEX_NVTT_CALLS(MORVEX_NVTT_RESOLVE)
#undef MORVEX_NVTT_RESOLVE
        return &loaded;
    }();
    // error is written only on failure; Compress clears it beforehand.
    if (!calls) error = "cannot load the texture compression library: " + reason;
    return calls;
}

// One object of the library, made and destroyed through its calls.
template <class T> class NvttObject {
public:
    // The library's constructor runs on raw storage and its destructor runs in ours. Copying is
    // deleted because a byte copy would be destroyed twice.
    NvttObject(void (*make)(T *), void (*destroy)(T *)) : destroy_(destroy) { make(get()); }
    ~NvttObject() { destroy_(get()); }
    NvttObject(const NvttObject &) = delete;
    NvttObject &operator=(const NvttObject &) = delete;
    T *get() { return reinterpret_cast<T *>(storage_); }

private:
    // The size and alignment come from the header, so the header must match the layout of the
    // loaded library.
    alignas(T) unsigned char storage_[sizeof(T)];
    void (*destroy_)(T *);
};

// Each reported error replaces the caller's string, so the string holds only the last message.
class OurErrorHandler : public nvtt::ErrorHandler {
public:
    OurErrorHandler(const NvttCalls &calls, std::string &text) : calls_(calls), text_(text) {}
    void error(nvtt::Error e) override {
        const char *message = calls_.errorString(e);
        text_ = message ? message : "";
    }

private:
    const NvttCalls &calls_;
    std::string &text_;
};

} // namespace

// Splits a comma-separated list into at most three slots, trimming spaces and tabs, and matches
// words without regard to case. Every slot defaults to format 1 with alpha, and unknown or empty
// words keep that default. For example, "dxt1, dxt5" gives 10/false, 12/true, then 1/true.
void ParseCompressionKeywords(const char *text, int formats[3], bool alphas[3]) {
    for (int i = 0; i < 3; ++i) {
        formats[i] = 1;
        alphas[i] = true;
    }
    if (!text) return;
    std::string all(text);
    size_t start = 0;
    for (int slot = 0; slot < 3 && start <= all.size(); ++slot) {
        size_t end = all.find(',', start);
        if (end == std::string::npos) end = all.size();
        std::string word = all.substr(start, end - start);
        start = end + 1;
        while (!word.empty() && (word.front() == ' ' || word.front() == '\t')) word.erase(0, 1);
        while (!word.empty() && (word.back() == ' ' || word.back() == '\t')) word.pop_back();
        const char *w = word.c_str();
        // "auto" counts only in the first slot, where it sets all three slots; in a later slot it
        // is an unknown word.
        if (slot == 0 && strcasecmp(w, "auto") == 0) {
            formats[0] = 10, alphas[0] = false;
            formats[1] = 10, alphas[1] = true;
            formats[2] = 12, alphas[2] = true;
            return;
        }
        if (strcasecmp(w, "dxt1") == 0) formats[slot] = 10, alphas[slot] = false;
        else if (strcasecmp(w, "dxt1a") == 0) formats[slot] = 10, alphas[slot] = true;
        else if (strcasecmp(w, "dxt3") == 0) formats[slot] = 11, alphas[slot] = true;
        else if (strcasecmp(w, "dxt5") == 0) formats[slot] = 12, alphas[slot] = true;
        else if (strcasecmp(w, "none") == 0) formats[slot] = 1, alphas[slot] = true;
        // Ends once no comma remains; any word after a third comma is never read.
        if (end == all.size()) break;
    }
}

// ---------------------------------------------------------------------------

TextureCompress::~TextureCompress() {
    for (Vok::Bitmap *level : levels) delete level;
}

// Returns false for a format other than 1, 3, 10, 11 or 12, a bitmap that is neither kAlpha nor
// kOpaque, or a bitmap with fewer than four bytes per pixel. In those cases error keeps its
// previous text.
bool TextureCompress::Compress(Vok::Bitmap &bitmap, int format, bool alpha, bool wrap, bool normalMap, bool mipmaps,
                               bool cuda, std::string &error) {
    if (format != 1 && format != 3 && format != 10 && format != 11 && format != 12) return false;
    if (bitmap.GetFormat() != Vok::Bitmap::kAlpha && bitmap.GetFormat() != Vok::Bitmap::kOpaque) return false;
    const uint32_t width = bitmap.GetWidth(), height = bitmap.GetHeight();
    if (width == 0 || height == 0 || bitmap.GetDataSize() < width * height * 4) return false;
    // This changes the caller's bitmap: every pixel whose four bytes are not all zero gets 255 in
    // its fourth byte, while all-zero pixels stay zero.
    if (bitmap.GetFormat() == Vok::Bitmap::kOpaque || format == 3) {
        uint8_t *p = bitmap.GetData();
        for (uint32_t i = 0; i < width * height; ++i) {
            uint32_t pixel;
            std::memcpy(&pixel, p + i * 4, 4);
            if (pixel != 0) p[i * 4 + 3] = 255;
        }
    }
    error.clear();
    const NvttCalls *loaded = Nvtt(error);
    if (!loaded) return false;
    const NvttCalls &nv = *loaded;
    NvttObject<nvtt::InputOptions> input(nv.inputMake, nv.inputDestroy);
    nv.setTextureLayout(input.get(), nvtt::TextureType_2D, int(width), int(height), 1);
    // The library reads the bitmap's data directly, and the bitmap stays alive until process
    // returns.
    nv.setMipmapData(input.get(), bitmap.GetData(), int(width), int(height), 1, 0, 0);
    nv.setMipmapGeneration(input.get(), mipmaps, -1);
    if (normalMap) nv.setNormalMap(input.get(), true);
    nv.setWrapMode(input.get(), wrap ? nvtt::WrapMode_Repeat : nvtt::WrapMode_Clamp);

    NvttObject<nvtt::CompressionOptions> compression(nv.compressionMake, nv.compressionDestroy);
    switch (format) {
    // Only format 10 uses alpha, choosing DXT1a over DXT1; formats 1 and 3 both become RGB.
    case 10: nv.setFormat(compression.get(), alpha ? nvtt::Format_DXT1a : nvtt::Format_DXT1); break;
    case 11: nv.setFormat(compression.get(), nvtt::Format_DXT3); break;
    case 12: nv.setFormat(compression.get(), nvtt::Format_DXT5); break;
    default: nv.setFormat(compression.get(), nvtt::Format_RGB); break;
    }
    nv.setQuality(compression.get(), nvtt::Quality_Highest);

    // The handlers are declared before the output options, so the options that point to them are
    // destroyed first.
    OurOutputHandler output(*this);
    OurErrorHandler errors(nv, error);
    NvttObject<nvtt::OutputOptions> outputOptions(nv.outputMake, nv.outputDestroy);
    nv.setOutputHandler(outputOptions.get(), &output);
    nv.setErrorHandler(outputOptions.get(), &errors);
    nv.setOutputHeader(outputOptions.get(), false);

    NvttObject<nvtt::Compressor> compressor(nv.compressorMake, nv.compressorDestroy);
    nv.enableCudaAcceleration(compressor.get(), cuda);
    const bool ok = nv.process(compressor.get(), *input.get(), *compression.get(), *outputOptions.get());
    // Only on success is the last level moved into levels. On failure it is deleted with output,
    // but levels already handed over stay, and repeated calls append to levels.
    if (ok) output.Flush();
    return ok;
}

// ---------------------------------------------------------------------------

CompressAsciiResource::CompressAsciiResource(const Vok::PString &name, Vok::ResourceDatabase *database)
    : AsciiTextureResource(name, database) {}

// compressed_ owns its entries.
CompressAsciiResource::~CompressAsciiResource() {
    for (TextureCompress *c : compressed_) delete c;
}

// Returns 1 without options. Unforced, the options are applied before the description is read and
// both steps always run. With forceOptions, the description is read first, a failed read stops the
// load, and the options are applied last.
int CompressAsciiResource::LoadTxt(const char *file) {
    if (!options_) return 1;
    forceOptions_ = options_->Get("forceOptions");
    const std::string maxSize = OptionText(*options_, "MaxTextureSize");
    if (!maxSize.empty()) {
        // Non-positive values are ignored.
        long w = 0, h = 0;
        char *end = nullptr;
        w = std::strtol(maxSize.c_str(), &end, 10);
        // "512,256" sets a 512 width and 256 height limit, and "512" sets only the width.
        // "abc,256" sets neither, since strtol stops before the comma, and values are capped at
        // 0x7FFFFFFF.
        if (w > 0) maxWidth_ = uint32_t(w > 0x7FFFFFFF ? 0x7FFFFFFF : w);
        if (end && *end == ',') {
            h = std::strtol(end + 1, nullptr, 10);
            if (h > 0) maxHeight_ = uint32_t(h > 0x7FFFFFFF ? 0x7FFFFFFF : h);
        }
    }
    // Each option key present goes into keyed data under its name.
    Vok::ConfigData keys;
    for (const char *key : kOptionKeys) {
        Vok::String value;
        if (!options_->Get(key, value)) continue;
        const char *text = value;
        keys.Add(key, text ? text : "");
    }
    if (!forceOptions_) {
        const int applied = LoadTextureOptions(keys);
        const int read = AsciiTextureResource::LoadTxt(file);
        return applied != 0 || read != 0 ? 1 : 0;
    }
    if (AsciiTextureResource::LoadTxt(file) != 0) return 1;
    return LoadTextureOptions(keys) != 0 ? 1 : 0;
}

// Shrinks to fit the limits while keeping the aspect ratio, truncating and never going below 1.
// For example, 1024x512 with a width limit of 256 becomes 256x128, and the height limit is checked
// afterwards.
void CompressAsciiResource::GetSize(uint32_t &width, uint32_t &height) const {
    AsciiTextureResource::GetSize(width, height);
    if (width > maxWidth_) {
        uint32_t h = uint32_t(double(height) / double(width) * double(maxWidth_));
        height = h < 1 ? 1 : h;
        width = maxWidth_;
    }
    if (height > maxHeight_) {
        uint32_t w = uint32_t(double(width) / double(height) * double(maxHeight_));
        width = w < 1 ? 1 : w;
        height = maxHeight_;
    }
}

// Also sets alpha_, which the caller passes to Compress. With no options or an undetermined alpha
// kind the result is 1 with alpha_ true. The Compression slot follows the alpha kind: none uses 0,
// full uses 2, any other kind uses 1.
int CompressAsciiResource::ChooseCompressionFormat() {
    alpha_ = true;
    int pickedFormat = 1;
    bool pickedAlpha = false;
    if (!options_ || GetAlphaKind() == kAlphaUndetermined) return 1;
    const bool hasCompression = options_->Get("Compression");
    if (hasCompression) {
        // A normal-map hint permanently promotes mask alpha to full on the resource, so later
        // calls pick slot 2.
        if (GetNormalMapHint() != 0 && GetAlphaKind() == kAlphaMask) SetAlphaKind(kAlphaFull);
        int formats[3];
        bool alphas[3];
        ParseCompressionKeywords(OptionText(*options_, "Compression").c_str(), formats, alphas);
        const int slot = GetAlphaKind() == kAlphaNone ? 0 : GetAlphaKind() == kAlphaFull ? 2 : 1;
        pickedFormat = formats[slot];
        pickedAlpha = alphas[slot];
        alpha_ = pickedAlpha;
    }
    int result = pickedFormat;
    uint32_t width = 0, height = 0;
    GetSize(width, height);
    int hint = GetFormatHint();
    // The check uses the reduced size, so a texture whose larger side is at most 64 always takes
    // the hint-0 choice of 3 or 1.
    if ((width > height ? width : height) <= 64) hint = 0;
    switch (hint) {
    case 0:
        if (GetAlphaKind() == kAlphaNone) result = 3, alpha_ = false;
        else result = 1, alpha_ = true;
        break;
    case 1: result = 10, alpha_ = false; break;
    case 2: result = 11, alpha_ = true; break;
    case 3: result = 12, alpha_ = true; break;
    default: break;
    }
    // Forced options restore the Compression pick over the hint; with no Compression option that
    // pick is 1 without alpha.
    if (forceOptions_) {
        result = pickedFormat;
        alpha_ = pickedAlpha;
    }
    // A side that is not a multiple of 4 overrides everything. For example, 90x64 with hint 3
    // first picks 12 with alpha, then returns 1.
    if (width % 4 != 0 || height % 4 != 0) return alpha_ ? 1 : 3;
    return result;
}

// The smaller of the base count and the full chain for the reduced size, or 1 when mipmaps are
// off.
uint32_t CompressAsciiResource::GetNumMipLevels() const {
    uint32_t width = 0, height = 0;
    GetSize(width, height);
    const uint32_t limited = UseMipMaps() ? FullMipCount(width, height) : 1;
    const uint32_t base = AsciiTextureResource::GetNumMipLevels();
    return limited < base ? limited : base;
}

// Discards earlier results, then compresses each layer from its level-0 image at the description's
// own size, scaled to the reduced size when that differs. A failure returns false with the layers
// done so far kept and the library's message in lastError_.
bool CompressAsciiResource::CompressAllLayers(bool cuda) {
    for (TextureCompress *c : compressed_) delete c;
    compressed_.clear();
    const uint32_t depth = GetDepth();
    uint32_t baseW = 0, baseH = 0;
    AsciiTextureResource::GetSize(baseW, baseH);
    for (uint32_t layer = 0; layer < depth; ++layer) {
        // GetMip's result is owned here and freed at the end of each pass.
        std::unique_ptr<Vok::Bitmap> image(AsciiTextureResource::GetMip(0, layer, baseW, baseH));
        if (!image) return false;
        uint32_t w = 0, h = 0;
        GetSize(w, h);
        if ((w != baseW || h != baseH) && !image->Scale(w, h)) return false;
        if (GetModifyMap() == 1 && image->GetFormat() != Vok::Bitmap::kOpaque) {
            uint8_t *p = image->GetData();
            for (uint32_t i = 0; i < w * h; ++i) {
                uint32_t pixel;
                std::memcpy(&pixel, p + i * 4, 4);
                // Byte 1 becomes 255 minus itself (0x40 becomes 0xBF) in every pixel that is not
                // all zero.
                if (pixel != 0) p[i * 4 + 1] = uint8_t(255 - p[i * 4 + 1]);
            }
        }
        // Wrap mode 2 on either axis makes the library repeat; otherwise it clamps.
        const bool wrap = GetWrapS() == 2 || GetWrapT() == 2;
        // Called again for each layer, and it refreshes alpha_ just before the Compress call that
        // uses it.
        const int format = ChooseCompressionFormat();
        auto compress = std::make_unique<TextureCompress>();
        if (!compress->Compress(*image, format, alpha_, wrap, GetNormalMapHint() != 0, UseMipMaps(), cuda, lastError_))
            return false;
        compressed_.push_back(compress.release());
    }
    return true;
}

// Compression asks for acceleration. If it fails, the base lock is released so no lock is left
// held.
bool CompressAsciiResource::GetMipLock() {
    if (!AsciiTextureResource::GetMipLock()) return false;
    if (!CompressAllLayers(true)) {
        GetMipUnlock();
        return false;
    }
    return true;
}

// Results are freed only when the base unlock succeeds.
bool CompressAsciiResource::GetMipUnlock() {
    if (!AsciiTextureResource::GetMipUnlock()) return false;
    for (TextureCompress *c : compressed_) delete c;
    compressed_.clear();
    return true;
}

// Returns null for a layer that was not compressed and an empty bitmap for a level the library did
// not emit. Otherwise it returns a copy the caller owns, tagged with the chosen format code; the
// size arguments are ignored.
Vok::Bitmap *CompressAsciiResource::GetMip(uint32_t level, uint32_t layer, uint32_t, uint32_t) {
    if (layer >= compressed_.size()) return nullptr;
    const TextureCompress &c = *compressed_[layer];
    if (level >= c.levels.size()) return new Vok::Bitmap();
    const Vok::Bitmap &stored = *c.levels[level];
    auto *copy = new Vok::Bitmap(stored);
    copy->SetFormat(ChooseCompressionFormat());
    return copy;
}

// The header object's scope ends before the flush, so anything it does on destruction reaches the
// file first. The flush is attempted even when the save failed.
bool CompressAsciiResource::WriteLockedTo(Vok::File &file) {
    bool ok = false;
    {
        Vok::VIRFWriteHeader header(file, Vok::kTextureFileType);
        ok = SaveLockedInternal(file, nullptr);
    }
    return file.Flush() && ok;
}

// Compresses afresh, replacing any results the lock made.
bool CompressAsciiResource::WriteOutputTo(Vok::File &file, bool cuda) {
    return CompressAllLayers(cuda) && WriteLockedTo(file);
}

// Returns false for a null path or failed compression without touching the output.
bool CompressAsciiResource::WriteOutputFile(const char *path, bool cuda) {
    if (!path || !CompressAllLayers(cuda)) return false;
    // A name of this save's own, made exclusively: no file that lies there
    // already is written through or removed.
    const std::string temporary = std::string(path) + "." + Vok::Platform::FreshToken() + ".partial";
    bool ok = false;
    {
        Vok::File file;
        // kCreateNew makes the open fail rather than use a file already at the temporary name.
        if (!file.Open(temporary.c_str(), Vok::File::kCreateNew | 1).Succeeded()) return false;
        ok = WriteLockedTo(file);
        // A failed close fails the save even when the write succeeded.
        ok = file.Close() == 0 && ok;
    }
    // The old output goes only once the new one is complete (the rename
    // does not replace a file that exists).
    if (ok && Vok::File::Exists(path).Succeeded()) ok = Vok::File::Unlink(path);
    if (ok) ok = Vok::File::Rename(temporary.c_str(), path);
    // On any failure the temporary file is removed.
    if (!ok) Vok::File::Unlink(temporary.c_str());
    return ok;
}

// The lock compresses every layer, WriteOutputFile compresses them again before writing, and the
// unlock runs whatever the result.
bool CompressAsciiResource::SaveToFile(const char *path, Vok::Display *) {
    if (!GetMipLock()) return false;
    const bool ok = WriteOutputFile(path, true);
    GetMipUnlock();
    return ok;
}
