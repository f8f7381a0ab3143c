#pragma once
// For tests: reads the golden data files that the numpy/scipy scripts beside the tests write.
// A file holds one array per line: its name, then its values as decimal floats (complex arrays
// interleaved re, im), separated by blanks.

#include <complex>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace vesk::dsp::golden {

class Data {
 public:
  // Stops the test program when the file cannot be read: a missing fixture is a broken checkout.
  explicit Data(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
      common::Fatal("golden: cannot read " + path);
    }
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string name;
      if (!(fields >> name)) continue;
      std::vector<double>& values = arrays_[name];
      std::string v;
      while (fields >> v) values.push_back(std::strtod(v.c_str(), nullptr));
    }
  }

  const std::vector<double>& Real(const std::string& name) const {
    auto it = arrays_.find(name);
    if (it == arrays_.end()) {
      common::Fatal("golden: no array " + name);
    }
    return it->second;
  }

  std::vector<std::complex<double>> Complex(const std::string& name) const {
    const auto& r = Real(name);
    std::vector<std::complex<double>> out(r.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) out[i] = {r[2 * i], r[2 * i + 1]};
    return out;
  }

  double Scalar(const std::string& name) const { return Real(name).at(0); }

 private:
  std::map<std::string, std::vector<double>> arrays_;
};

#ifdef VESK_TEST_DIR
// The golden file of the test program's own directory, read once.
inline const Data& TestDirData() {
  static const Data data(std::string(VESK_TEST_DIR) + "/testdata/golden.txt");
  return data;
}
#endif

}  // namespace vesk::dsp::golden
