// orvex_floors [--draw] <src folder>: checks the includes of src/ against its floors
// (tools/floors.cpp). Prints each include against them and exits 1 when there is one; 2
// when the folder cannot be read. --draw prints the floors and the arrows between modules
// first. Single-threaded.
#include <exception>
#include <iostream>
#include <string_view>

#include "tools/floors.hpp"

int main(int argc, char** argv) {
  namespace floors = orvex::tools::floors;
  const bool drawing = argc == 3 && std::string_view(argv[1]) == "--draw";
  if (argc != 2 && !drawing) {
    std::cerr << "usage: orvex_floors [--draw] <src folder>\n";
    return 2;
  }
  try {
    const auto report = floors::check_tree(argv[argc - 1]);
    if (drawing) {
      std::cout << floors::draw(report);
    } else {
      for (const auto& finding : report.findings) std::cerr << "src/" << floors::describe(finding) << "\n";
      if (!report.findings.empty())
        std::cerr << report.findings.size() << " include(s) against the floors of src/ (tools/floors.cpp)\n";
    }
    return report.findings.empty() ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "orvex_floors: " << e.what() << "\n";
    return 2;
  }
}
