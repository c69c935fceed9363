/*
 * Lets a test compare its results with numpy. run_numpy writes the inputs as .npy files into a
 * temporary folder, runs a generated Python script there and reads back what the script saved, and
 * expect_close then compares the numbers. write_npy and read_npy handle the file format; the
 * folder goes away when run_numpy returns or throws.
 */
#include "support/numpy_ref.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "support/files.h"

namespace sornak::test {

namespace fs = std::filesystem;

void write_npy(const fs::path & path, const Array & a) {
    std::string shape = "(";
    // The comma after each dimension keeps a single one a Python tuple, "(5,)"; no dimensions give
    // "()".
    for (auto d : a.shape) shape += std::to_string(d) + ",";
    shape += ")";
    // The header is padded so that the data starts at a multiple of 64 bytes. For shape (2,3,) the
    // text has 59 characters; 10 + 59 + 1 = 70, so 58 spaces bring the total to 128.
    std::string header = "{'descr': '<f4', 'fortran_order': False, 'shape': " + shape + ", }";
    while ((10 + header.size() + 1) % 64 != 0) header += ' ';
    header += '\n';
    std::ofstream out(path, std::ios::binary);
    // The length is explicit because the version bytes end in a zero.
    out.write("\x93NUMPY\x01\x00", 8);
    // Format version 1.0 stores the length as two little-endian bytes. It is written in host
    // order, like the "<f4" data, so the host must be little-endian.
    const uint16_t len = static_cast<uint16_t>(header.size());
    out.write(reinterpret_cast<const char *>(&len), 2);
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    out.write(reinterpret_cast<const char *>(a.data.data()), static_cast<std::streamsize>(a.data.size() * 4));
    if (!out) throw std::runtime_error("could not write " + path.string());
}

Array read_npy(const fs::path & path) {
    std::ifstream in(path, std::ios::binary);
    char magic[8];
    in.read(magic, 8);
    if (!in || std::memcmp(magic, "\x93NUMPY", 6) != 0) throw std::runtime_error("not an npy file: " + path.string());
    uint32_t len = 0;
    // The major version decides the width of the length field: two bytes in version 1, four in
    // later ones.
    if (magic[6] == 1) {
        uint16_t l16;
        in.read(reinterpret_cast<char *>(&l16), 2);
        len = l16;
    } else {
        in.read(reinterpret_cast<char *>(&len), 4);
    }
    std::string header(len, '\0');
    in.read(header.data(), len);
    const auto descr_at = header.find("'descr':");
    // "'descr':" is 8 characters long, so the search for the opening quote starts right after it.
    const auto q1 = header.find('\'', descr_at + 8);
    const std::string descr = header.substr(q1 + 1, header.find('\'', q1 + 1) - q1 - 1);
    if (header.find("'fortran_order': True") != std::string::npos) throw std::runtime_error("fortran order npy");
    Array a;
    const auto open = header.find('(', header.find("'shape':"));
    std::stringstream dims(header.substr(open + 1, header.find(')', open) - open - 1));
    std::string item;
    // Starting at 1 makes an empty shape a scalar with one value, while a zero dimension gives no
    // data.
    int64_t n = 1;
    while (std::getline(dims, item, ',')) {
        if (item.find_first_not_of(' ') == std::string::npos) continue;
        a.shape.push_back(std::stoll(item));
        n *= a.shape.back();
    }
    a.data.resize(static_cast<size_t>(n));
    // The argument only carries the element type. Conversion to float rounds: the integer 16777217
    // becomes 16777216.
    auto read_as = [&](auto zero) {
        std::vector<decltype(zero)> raw(static_cast<size_t>(n));
        in.read(reinterpret_cast<char *>(raw.data()), static_cast<std::streamsize>(raw.size() * sizeof(zero)));
        for (size_t i = 0; i < raw.size(); ++i) a.data[i] = static_cast<float>(raw[i]);
    };
    if (descr == "<f4")
        read_as(float{});
    else if (descr == "<f8")
        read_as(double{});
    else if (descr == "<i4")
        read_as(int32_t{});
    else if (descr == "<i8")
        read_as(int64_t{});
    else if (descr == "|b1" || descr == "|u1")
        read_as(uint8_t{});
    else
        throw std::runtime_error("unsupported npy type " + descr);
    if (!in) throw std::runtime_error("truncated npy file: " + path.string());
    return a;
}

TempDir::TempDir() {
    std::random_device rd;
    const fs::path base = fs::temp_directory_path();
    for (int i = 0; i < 100; ++i) {
        fs::path p = base / ("sornak-test-" + std::to_string(rd()));
        // create_directory returns false for a folder that already exists, so a name in use is
        // skipped and never shared or later deleted.
        if (fs::create_directory(p)) {
            path_ = p;
            return;
        }
    }
    throw std::runtime_error("could not create a temporary folder");
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::map<std::string, Array> run_numpy(const std::string & script, const std::map<std::string, Array> & inputs,
                                       const std::string & python_module) {
    TempDir dir;
    for (const auto & [name, a] : inputs) write_npy(dir.path() / ("in_" + name + ".npy"), a);
    std::ofstream py(dir.path() / "ref_script.py");
    py << "import sys, os, glob\nimport numpy as np\n";
    if (!python_module.empty()) {
        py << "import importlib.util\n"
              "_spec = importlib.util.spec_from_file_location('ref', r'''"
           << python_module
           << "''')\n"
              "ref = importlib.util.module_from_spec(_spec)\n"
              "_spec.loader.exec_module(ref)\n";
    }
    // The slice cuts "in_" and ".npy", so in_x.npy becomes inputs['x'].
    py << "d = sys.argv[1]\n"
          "inputs = {os.path.basename(p)[3:-4]: np.load(p) for p in glob.glob(os.path.join(d, 'in_*.npy'))}\n"
          "outputs = {}\n";
    // The script is pasted at top level, so its statements must start in the first column.
    py << script << "\n";
    // Outputs are saved as float64 in C order, which read_npy needs. ascontiguousarray gives a
    // scalar the shape (1,).
    py << "for k, v in outputs.items():\n"
          "    np.save(os.path.join(d, 'out_' + k + '.npy'), np.ascontiguousarray(np.asarray(v, dtype=np.float64)))\n";
    // Closing flushes the script before python3 opens it.
    py.close();
    const std::string log = (dir.path() / "log.txt").string();
    const std::string cmd =
        "python3 '" + (dir.path() / "ref_script.py").string() + "' '" + dir.path().string() + "' >'" + log + "' 2>&1";
    const int rc = std::system(cmd.c_str());
    if (rc != 0) throw std::runtime_error("numpy reference failed:\n" + read_file(log));
    std::map<std::string, Array> out;
    for (const auto & e : fs::directory_iterator(dir.path())) {
        const std::string name = e.path().filename().string();
        // "out_mel.npy" has 11 characters; 4 are skipped and 11 - 8 = 3 kept, giving "mel".
        if (name.rfind("out_", 0) == 0) out[name.substr(4, name.size() - 8)] = read_npy(e.path());
    }
    return out;
}

void expect_close(const std::vector<float> & actual, const std::vector<float> & expected, float atol, float rtol,
                  const std::string & what) {
    // ASSERT_EQ leaves only this function; the calling test goes on.
    ASSERT_EQ(actual.size(), expected.size()) << what << ": sizes differ";
    for (size_t i = 0; i < actual.size(); ++i) {
        const float diff = std::fabs(actual[i] - expected[i]);
        // The negated comparison also fails on NaN. With atol 0.01 and rtol 0.1, an expected 2
        // allows a difference of 0.21.
        if (!(diff <= atol + rtol * std::fabs(expected[i]))) {
            ADD_FAILURE() << what << ": element " << i << " is " << actual[i] << ", expected " << expected[i]
                          << " (difference " << diff << ")";
            return;
        }
    }
}

}  // namespace sornak::test
