// The legacy ggml file of the detector: a fixed header naming model type "silero-16k" and one of
// two published versions, the network's dimension words (accepted only as the one network the
// format describes), then fifteen tensor records, F32 or F16, bound to the GGUF form's names.
#include <ggml-backend.h>
#include <ggml.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "arch/silero_vad/model.h"
#include "core/clock.h"
#include "core/log.h"
#include "model/arch_descriptors.h"

namespace sornak::silero_vad {
namespace {

constexpr uint32_t kMagic = 0x67676d6c;  // "lmgg" as a little-endian u32
constexpr char kModelType[] = "silero-16k";
// read_header compares these words one by one with the file and refuses at the first difference.
// They never size anything; the hyper-parameters come from legacy_hparams().
constexpr uint32_t kDimensions[19] = {512, 64, 4, 129, 128, 3, 128, 64, 3, 64, 64, 3, 64, 128, 3, 128, 128, 128, 1};
// Bounds the string that scan_record allocates from a length word in the file.
constexpr uint32_t kMaxNameLength = 128;
constexpr uint32_t kTypeF32 = 0, kTypeF16 = 1;

// One row ties the name a record carries in the file to the name its tensor gets in memory.
// Payloads are kept in a parallel array, so index i must mean the same tensor in both.
struct Record {
    const char * legacy;
    const char * canonical;
    // An empty list stands for a scalar.
    std::vector<uint32_t> dims;  // as the file stores them, fastest-varying first
};

const std::array<Record, 15> & records() {
    static const std::array<Record, 15> table = {{
        {"_model.encoder.0.reparam_conv.weight", "enc.0.conv.weight", {3, 129, 128}},
        {"_model.encoder.0.reparam_conv.bias", "enc.0.conv.bias", {128}},
        {"_model.encoder.1.reparam_conv.weight", "enc.1.conv.weight", {3, 128, 64}},
        {"_model.encoder.1.reparam_conv.bias", "enc.1.conv.bias", {64}},
        {"_model.encoder.2.reparam_conv.weight", "enc.2.conv.weight", {3, 64, 64}},
        {"_model.encoder.2.reparam_conv.bias", "enc.2.conv.bias", {64}},
        {"_model.encoder.3.reparam_conv.weight", "enc.3.conv.weight", {3, 64, 128}},
        {"_model.encoder.3.reparam_conv.bias", "enc.3.conv.bias", {128}},
        {"_model.decoder.rnn.weight_ih", "lstm.weight_ih", {128, 512}},
        {"_model.decoder.rnn.weight_hh", "lstm.weight_hh", {128, 512}},
        {"_model.decoder.rnn.bias_ih", "lstm.bias_ih", {512}},
        {"_model.decoder.rnn.bias_hh", "lstm.bias_hh", {512}},
        {"_model.decoder.decoder.2.weight", "head.weight", {128}},
        {"_model.decoder.decoder.2.bias", "head.bias", {}},
        {"_model.stft.forward_basis_buffer", "frontend.stft_basis", {256, 1, 258}},
    }};
    return table;
}

// The product starts at 1, so the empty list of the head bias counts one element, while {256, 1,
// 258} counts 66048.
uint64_t element_count(const std::vector<uint32_t> & dims) {
    uint64_t n = 1;
    for (const uint32_t d : dims) n *= d;
    return n;
}

// Where a record's data lies in the file.
struct Payload {
    // Set when the record is found: it turns a duplicate away in scan_record and lets scan_file
    // prove that no tensor is absent.
    bool seen = false;
    uint32_t type = 0;
    // Counted from the start of the file, so the second Reader in load_into can seek straight to
    // it.
    uint64_t offset = 0;
    uint64_t count = 0;
};

// Reads that never pass the end of the file.
class Reader {
  public:
    // ok_ starts false and turns true only after the file has been opened, measured and rewound. A
    // failed open therefore makes later reads fail before they touch the null handle.
    explicit Reader(const char * path) : file_(std::fopen(path, "rb"), std::fclose) {
        if (file_ && std::fseek(file_.get(), 0, SEEK_END) == 0) {
            const long size = std::ftell(file_.get());
            ok_ = size >= 0 && std::fseek(file_.get(), 0, SEEK_SET) == 0;
            size_ = ok_ ? static_cast<uint64_t>(size) : 0;
        }
    }
    bool ok() const { return ok_; }
    uint64_t position() const { return position_; }
    // position_ moves only after a bounds check against size_, so this subtraction cannot wrap
    // below zero.
    uint64_t remaining() const { return size_ - position_; }

    // Failure is sticky: once ok_ is false, later reads and seeks fail at once and position_ stays
    // where it was. The length is compared with remaining() before fread is called.
    bool bytes(void * out, uint64_t n) {
        ok_ = ok_ && n <= remaining() && std::fread(out, 1, n, file_.get()) == n;
        if (ok_) position_ += n;
        return ok_;
    }
    // Builds the value from single bytes, so it is the same on any host byte order: 6c 6d 67 67
    // gives kMagic. On failure *out is left alone.
    bool u32(uint32_t * out) {
        unsigned char b[4];
        if (!bytes(b, 4)) return false;
        *out = uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
        return true;
    }
    // scan_record compares n with remaining() first, which keeps the sum inside the file.
    bool skip(uint64_t n) { return seek(position_ + n); }
    bool seek(uint64_t offset) {
        // size_ came from a long, so an offset no larger than it fits the cast.
        ok_ = ok_ && offset <= size_ && std::fseek(file_.get(), static_cast<long>(offset), SEEK_SET) == 0;
        if (ok_) position_ = offset;
        return ok_;
    }

  private:
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> file_;
    uint64_t size_ = 0;
    uint64_t position_ = 0;
    bool ok_ = false;
};

bool read_header(Reader & in, uint32_t * major) {
    uint32_t magic = 0, type_length = 0, minor = 0, patch = 0;
    // Ten characters without the terminating zero, because the file gives the length separately.
    char type[sizeof kModelType - 1];
    if (!in.u32(&magic) || magic != kMagic || !in.u32(&type_length) || type_length != sizeof type ||
        !in.bytes(type, sizeof type) || std::memcmp(type, kModelType, sizeof type) != 0)
        return false;
    if (!in.u32(major) || !in.u32(&minor) || !in.u32(&patch)) return false;
    // Just two full triples pass, 5.1.2 and 6.2.0. The major number alone then identifies the
    // version, which is what load_into relies on.
    if (!(*major == 5 && minor == 1 && patch == 2) && !(*major == 6 && minor == 2 && patch == 0)) return false;
    for (const uint32_t want : kDimensions) {
        uint32_t got = 0;
        if (!in.u32(&got) || got != want) return false;
    }
    return true;
}

// One record's header; its data is skipped and remembered under its table row.
bool scan_record(Reader & in, std::array<Payload, 15> & payloads) {
    uint32_t n_dims = 0, name_length = 0, type = 0;
    if (!in.u32(&n_dims) || !in.u32(&name_length) || !in.u32(&type)) return false;
    // These limits come before the vector and the string below are sized from the same words.
    // Three dimensions is the largest rank in the table.
    if (n_dims > 3 || name_length < 1 || name_length > kMaxNameLength || (type != kTypeF32 && type != kTypeF16))
        return false;
    std::vector<uint32_t> dims(n_dims);
    for (uint32_t & d : dims)
        if (!in.u32(&d)) return false;
    std::string name(name_length, '\0');
    if (!in.bytes(name.data(), name_length)) return false;
    for (size_t i = 0; i < records().size(); ++i) {
        if (name != records()[i].legacy) continue;
        // Requiring the table's exact shape also bounds the arithmetic below: {3, 129, 128} is
        // 49536 elements, so 198144 bytes as F32 or 99072 as F16.
        if (payloads[i].seen || dims != records()[i].dims) return false;
        const uint64_t count = element_count(dims);
        const uint64_t size = count * (type == kTypeF32 ? 4 : 2);
        if (size > in.remaining()) return false;
        // The position must be taken before the skip, while it still points at the first data
        // byte.
        payloads[i] = {true, type, in.position(), count};
        return in.skip(size);
    }
    // A name that is not in the table refuses the whole file.
    return false;
}

// Records may come in any order. Leftover bytes are parsed as another record, so the file passes
// only if it ends exactly after a record and each table row was met once.
bool scan_file(const char * path, uint32_t * major, std::array<Payload, 15> & payloads) {
    Reader in(path);
    if (!in.ok() || !read_header(in, major)) return false;
    while (in.remaining() > 0)
        if (!scan_record(in, payloads)) return false;
    for (const Payload & p : payloads)
        if (!p.seen) return false;
    return in.ok();
}

// The payload as floats; false for a short read or an element that is not finite.
bool read_floats(Reader & in, const Payload & p, std::vector<float> * out) {
    // The count was fixed by the table's shape during the scan, so it is bounded here.
    out->resize(p.count);
    if (!in.seek(p.offset)) return false;
    if (p.type == kTypeF32) {
        if (!in.bytes(out->data(), p.count * 4)) return false;
    } else {
        std::vector<ggml_fp16_t> half(p.count);
        if (!in.bytes(half.data(), p.count * 2)) return false;
        ggml_fp16_to_fp32_row(half.data(), out->data(), static_cast<int64_t>(p.count));
    }
    // Checked after widening, so F32 and F16 payloads meet the same test.
    for (const float v : *out)
        if (!std::isfinite(v)) return false;
    return true;
}

sornak_status refuse() { return log_load_error(kName, "invalid or unsupported Silero .bin"); }

sornak_status create_tensors(Model & m) {
    // The last argument is no_alloc: the context holds tensor descriptors only, one per table row,
    // and attach_backends gives them storage later.
    m.weight_ctx = ggml_init({ggml_tensor_overhead() * records().size(), nullptr, true});
    if (!m.weight_ctx) return SORNAK_STATUS_OUT_OF_MEMORY;
    for (const Record & r : records()) {
        std::vector<int64_t> ne(r.dims.begin(), r.dims.end());
        // The scalar becomes [1], the shape bind_weights asks for under head.bias.
        if (ne.empty()) ne.push_back(1);
        // The basis's middle dimension of 1 goes: the GGUF form stores it as [F, 2B].
        if (ne.size() == 3 && ne[1] == 1) ne.erase(ne.begin() + 1);
        // Created as F32 whatever type the record has, because read_floats widens halves and
        // bind_weights accepts F32 only.
        ggml_tensor * t = ggml_new_tensor(m.weight_ctx, GGML_TYPE_F32, static_cast<int>(ne.size()), ne.data());
        ggml_set_name(t, r.canonical);
    }
    return SORNAK_STATUS_OK;
}

// Works in two passes: the whole file is scanned before any tensor exists, then reopened to copy
// the data. Only the finiteness of the values is left for the second pass to refuse.
sornak_status load_into(const char * path, const sornak_model_load_params * params, Model & m) {
    uint32_t major = 0;
    std::array<Payload, 15> payloads{};
    if (!scan_file(path, &major, payloads)) return refuse();

    const char * version = major == 5 ? "5.1.2" : "6.2.0";
    m.variant = std::string("silero-vad-v") + version;
    m.string_keys["general.architecture"] = kName;
    m.string_keys["general.version"] = version;
    m.string_keys["stt.variant"] = m.variant;
    m.hparams = legacy_hparams();

    sornak_status st = create_tensors(m);
    if (st == SORNAK_STATUS_OK) st = bind_weights(m.weight_ctx, m.hparams, &m.weights);
    // Must follow create_tensors and precede the copy loop. The null GGUF context selects plain
    // allocation, so the tensors have storage but no values until the loop fills them.
    if (st == SORNAK_STATUS_OK) st = attach_backends(&m, params, nullptr, nullptr);
    if (st != SORNAK_STATUS_OK) return st;

    Reader in(path);
    std::vector<float> values;
    for (size_t i = 0; i < records().size(); ++i) {
        if (!read_floats(in, payloads[i], &values)) return refuse();
        ggml_tensor * t = ggml_get_tensor(m.weight_ctx, records()[i].canonical);
        // Both sizes come from the same table row, so values holds exactly ggml_nbytes(t) bytes.
        ggml_backend_tensor_set(t, values.data(), 0, ggml_nbytes(t));
    }
    // Comes last because the derived tensors are computed from the stored weights filled above.
    return build_derived_weights(&m);
}

}  // namespace

sornak_status load_legacy_bin(const char * path, const sornak_model_load_params * params, sornak_model ** out) {
    if (!path || !out) return SORNAK_STATUS_INVALID_ARGUMENT;
    *out = nullptr;
    const int64_t start_us = now_us();
    // Owns the model until release(), so an early return frees it and leaves *out null.
    std::unique_ptr<Model> model(new_model());
    const sornak_status st = load_into(path, params, *model);
    if (st != SORNAK_STATUS_OK) return st;
    model->roles = SORNAK_ROLE_VAD;
    model->features |= kFeatureVad;
    model->load_us = now_us() - start_us;
    *out = model.release();
    return SORNAK_STATUS_OK;
}

}  // namespace sornak::silero_vad
