// Output files that appear only when complete, so that a failed run leaves
// neither a partial file nor a damaged earlier one: the text goes to a
// temporary file beside the destination, which commit() renames over it.
#ifndef SVMKIT_TOOLS_OUTPUT_FILE_H
#define SVMKIT_TOOLS_OUTPUT_FILE_H

#include <cstdio>
#include <string>

namespace svmkit_cli {

class OutputFile {
public:
    // "-" stands for standard output, which is written directly.
    explicit OutputFile(const std::string &path);
    ~OutputFile();  // removes the temporary file unless committed
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    FILE *stream() { return stream_; }
    const std::string &path() const { return path_; }

    // For writers that open the file by name: closes the stream and returns
    // the temporary file's name, to be written before commit().
    std::string temporary_name();

    // Renames the finished file into place; throws Failure when anything
    // written did not reach the file.
    void commit();

private:
    std::string path_;
    std::string temporary_;
    FILE *stream_ = nullptr;
    bool committed_ = false;

    [[noreturn]] void fail(int error_number);
};

}  // namespace svmkit_cli

#endif
