// Where test programs find the repository's files and the build's programs.
//
// The two roots are compiled into one small object per build tree (test_paths.cc.in), so that no
// other test object carries the clone's absolute paths: the compiler cache then serves a clone in
// another folder from the objects of the first.
#pragma once

#include <string>
#include <string_view>

namespace tv::testpaths {

// The Python interpreter of the peers and fakes (Debian's, with python3-botocore).
inline constexpr char kPython[] = "/usr/bin/python3";

// The repository's root and the build tree's root, without a trailing slash.
extern const char kSourceDir[];
extern const char kBuildDir[];
// The cmake program that configured the build tree (for tests of its install step).
extern const char kCMake[];

// rel (a path relative to the root, without a leading slash) under the repository or the build
// tree: Source("tests/fakes/aws/fake_aws.py"), Build("src/tavolin-athena-datasource").
inline std::string Source(std::string_view rel) {
  return std::string(kSourceDir) + "/" + std::string(rel);
}
inline std::string Build(std::string_view rel) {
  return std::string(kBuildDir) + "/" + std::string(rel);
}

}  // namespace tv::testpaths
