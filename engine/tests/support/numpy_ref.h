// Independent numeric references: the test writes arrays as .npy files, a Python script written
// from the formulas computes the expected result with numpy, and the test compares.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace sornak::test {

struct Array {
    std::vector<int64_t> shape;  // numpy order: shape[0] is the outermost dimension
    std::vector<float> data;     // row-major (C order)
};

void write_npy(const std::filesystem::path & path, const Array & a);
Array read_npy(const std::filesystem::path & path);  // float32, float64 or int32/int64, read as float

// A fresh folder removed with the object.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir & operator=(const TempDir &) = delete;
    const std::filesystem::path & path() const { return path_; }
    std::string file(const std::string & name) const { return (path_ / name).string(); }

  private:
    std::filesystem::path path_;
};

// Runs `script` with python3. Inside it, `inputs` is a dict of the given arrays (numpy), and
// every array it stores in the dict `outputs` comes back. Throws with the script's output on a
// failure. `python_module`, when given, is the path of a Python file imported as `ref`
// (engine tests find theirs under SORNAK_TEST_PYTHON_DIR).
std::map<std::string, Array> run_numpy(const std::string & script, const std::map<std::string, Array> & inputs,
                                       const std::string & python_module = "");

// Fails the current test, naming the first offending index, when the sizes differ or an element
// differs by more than atol + rtol * |expected|.
// A fixture's tensors whose names start with `prefix`, in numpy order under their file names.
template <class Fixture>
std::map<std::string, Array> fixture_arrays(const Fixture & f, const std::string & prefix) {
    std::map<std::string, Array> out;
    for (const auto & t : f.tensors()) {
        if (t.name.rfind(prefix, 0) != 0) continue;
        Array a;
        for (auto it = t.ne.rbegin(); it != t.ne.rend(); ++it) a.shape.push_back(*it);
        a.data = f.values(t);
        out[t.name] = std::move(a);
    }
    return out;
}

void expect_close(const std::vector<float> & actual, const std::vector<float> & expected, float atol, float rtol = 0.0f,
                  const std::string & what = "");

}  // namespace sornak::test
