#pragma once
// The code.python step: the user's code runs in a Python interpreter child, rows travel through
// exchange files beside the run database.

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

enum class PythonMode { Row, Table, Batch };

// A top-level "def transform_batches(" makes batch mode, else a top-level "def transform(" table
// mode, else row mode (the code defines process(row)).
PythonMode python_mode(std::string_view code);

// The row-mode wrapper around the user's code: loads the input file, calls process(row) for
// each row and writes the kept results as a JSON array. Numbers keep every digit both ways: the
// values of `decimal_columns` (given as texts) and every other number a float does not hold
// (a nested one) are decimal.Decimal, integers are Python's own, NaN and the infinities floats;
// a Decimal goes back as its text behind a marker, the landing reads as a number.
std::string python_row_wrapper(std::string_view code, const std::vector<std::string>& decimal_columns = {});

// The table- and batch-mode wrapper: Parquet in, the user's transform(table) or
// transform_batches(batch), Parquet out; without pyarrow it says so and exits 1.
std::string python_vectorized_wrapper(std::string_view code, PythonMode mode);

// The executor (run_python_transform).
Result<std::string> run_python_transform(const NativeCall& call);

}  // namespace sorbel
