// Build-time tool: compresses every file of the built front end into one brotli stream each
// and writes a C++ source that pulls the streams in with `.incbin`, so that the compiler
// never sees the megabytes as an array literal.
//
//   embed_assets <dist dir> <output dir>
//
// Output: <output dir>/streams/<n>.br and <output dir>/embedded_assets.cpp, which defines
// tessaroke::shell::embedded_assets() over the types of shell/assets.h.
//
// The table holds whatever this front end's build wrote, not a fixed list: its files, their
// names, counts and sizes follow from our own sources and libraries, so the number of records,
// of script chunks and of script hashes is that of the build, and is never checked against a
// list written down elsewhere.

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Highest quality: the table is built once per front-end build and read on every request.
constexpr int kQuality = BROTLI_MAX_QUALITY;

struct FileEntry {
    std::string path;  // "/assets/index-abc.js"
    fs::path source;
    std::string stored;
    std::string hash;  // "'sha256-…'" for scripts, empty otherwise
};

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + file.string());
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        throw std::runtime_error("cannot read " + file.string());
    }
    return bytes;
}

void write_file(const fs::path& file, std::string_view bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        throw std::runtime_error("cannot write " + file.string());
    }
}

std::string compress(std::string_view input) {
    std::size_t size = BrotliEncoderMaxCompressedSize(input.size());
    if (size == 0) {
        throw std::runtime_error("file too large to compress");
    }
    std::string output(size, '\0');
    if (!BrotliEncoderCompress(kQuality, BROTLI_DEFAULT_WINDOW, BROTLI_DEFAULT_MODE, input.size(),
                               reinterpret_cast<const uint8_t*>(input.data()), &size,
                               reinterpret_cast<uint8_t*>(output.data()))) {
        throw std::runtime_error("brotli compression failed");
    }
    output.resize(size);
    return output;
}

std::string script_hash(std::string_view input) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    if (!EVP_Digest(input.data(), input.size(), digest, &digest_size, EVP_sha256(), nullptr)) {
        throw std::runtime_error("SHA-256 failed");
    }
    std::string base64(4 * ((digest_size + 2) / 3) + 1, '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), digest,
                                  static_cast<int>(digest_size));
    base64.resize(static_cast<std::size_t>(written));
    return "'sha256-" + base64 + "'";
}

// Every byte outside plain printable ASCII as an octal escape, so any file name survives.
std::string cpp_literal(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\%03o", c);
            out += escape;
        }
    }
    return out + "\"";
}

std::string asm_quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

std::vector<FileEntry> list_files(const fs::path& dist) {
    std::vector<FileEntry> files;
    for (const auto& item : fs::recursive_directory_iterator(dist)) {
        if (!item.is_regular_file()) {
            continue;
        }
        FileEntry entry;
        entry.path = "/" + item.path().lexically_relative(dist).generic_string();
        entry.source = item.path();
        files.push_back(std::move(entry));
    }
    // A stable order keeps the generated source identical between identical builds.
    std::sort(files.begin(), files.end(),
              [](const FileEntry& a, const FileEntry& b) { return a.path < b.path; });
    return files;
}

bool is_script(const FileEntry& entry) {
    return entry.source.extension() == ".js";
}

void process(FileEntry& entry) {
    std::string bytes = read_file(entry.source);
    entry.stored = compress(bytes);
    if (is_script(entry)) {
        entry.hash = script_hash(bytes);
    }
}

// Quality 11 is slow; the files are independent, so spread them over the cores.
void process_all(std::vector<FileEntry>& files) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::string first_error;
    std::mutex error_mutex;
    unsigned workers = std::max(1u, std::min<unsigned>(std::thread::hardware_concurrency(),
                                                        static_cast<unsigned>(files.size())));
    {
        std::vector<std::jthread> pool;
        for (unsigned w = 0; w < workers; ++w) {
            pool.emplace_back([&] {
                for (std::size_t i = next++; i < files.size() && !failed; i = next++) {
                    try {
                        process(files[i]);
                    } catch (const std::exception& e) {
                        std::string message = files[i].source.string() + ": " + e.what();
                        std::lock_guard lock(error_mutex);
                        if (!failed.exchange(true)) {
                            first_error = std::move(message);
                        }
                    }
                }
            });
        }
    }
    if (failed) {
        throw std::runtime_error(first_error);
    }
}

std::string stream_symbol(std::size_t index) {
    return "tessaroke_embedded_stream_" + std::to_string(index);
}

std::string generate_source(const std::vector<FileEntry>& files, const fs::path& streams) {
    std::ostringstream out;
    out << "// Generated by embed_assets from the built front end. Do not edit.\n"
           "#include \"shell/assets.h\"\n\n";

    for (std::size_t i = 0; i < files.size(); ++i) {
        std::string symbol = stream_symbol(i);
        std::string file = (streams / (std::to_string(i) + ".br")).string();
        out << "asm(\".pushsection .rodata." << symbol << ",\\\"a\\\"\\n\"\n"
            << "    \".globl " << symbol << "\\n\"\n"
            << "    \".hidden " << symbol << "\\n\"\n"
            << "    \".type " << symbol << ", %object\\n\"\n"
            << "    \"" << symbol << ":\\n\"\n"
            << "    \".incbin \" " << cpp_literal(asm_quoted(file)) << " \"\\n\"\n"
            << "    \".size " << symbol << ", " << files[i].stored.size() << "\\n\"\n"
            << "    \".popsection\\n\");\n";
    }
    out << "\nextern \"C\" {\n";
    for (std::size_t i = 0; i < files.size(); ++i) {
        out << "extern const unsigned char " << stream_symbol(i) << "[];\n";
    }
    out << "}\n\nnamespace tessaroke::shell {\nnamespace {\n\n"
           "constinit const EmbeddedAsset kAssets[] = {\n";
    for (std::size_t i = 0; i < files.size(); ++i) {
        out << "    {" << cpp_literal(files[i].path) << ", {" << stream_symbol(i) << ", "
            << files[i].stored.size() << "}},\n";
    }
    out << "};\n\n";

    bool any_hash = std::any_of(files.begin(), files.end(),
                                [](const FileEntry& f) { return !f.hash.empty(); });
    if (any_hash) {
        out << "constinit const ScriptHash kScriptHashes[] = {\n";
        for (const FileEntry& f : files) {
            if (!f.hash.empty()) {
                out << "    {HashKind::Script, " << cpp_literal(f.hash) << "},\n";
            }
        }
        out << "};\n\n";
    }
    // Constant-initialised, so the set is ready before any static constructor asks for it.
    out << "constinit const AssetSet kSet{kAssets, "
        << (any_hash ? "kScriptHashes" : "std::span<const ScriptHash>{}") << "};\n\n"
        << "}  // namespace\n\n"
           "const AssetSet& embedded_assets() {\n    return kSet;\n}\n\n"
           "}  // namespace tessaroke::shell\n";
    return out.str();
}

void run(const fs::path& dist, const fs::path& out_dir) {
    if (!fs::is_regular_file(dist / "index.html")) {
        throw std::runtime_error("front end not built: run make build (no " +
                                 (dist / "index.html").string() + ")");
    }
    std::vector<FileEntry> files = list_files(dist);
    process_all(files);

    // Streams of an earlier build may have more files than this one; start clean.
    fs::path streams = fs::absolute(out_dir) / "streams";
    fs::remove_all(streams);
    fs::create_directories(streams);
    for (std::size_t i = 0; i < files.size(); ++i) {
        write_file(streams / (std::to_string(i) + ".br"), files[i].stored);
    }

    // The source goes last and by rename: a failed run never leaves one that looks finished.
    fs::path source = out_dir / "embedded_assets.cpp";
    fs::path partial = out_dir / "embedded_assets.cpp.partial";
    write_file(partial, generate_source(files, streams));
    fs::rename(partial, source);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: embed_assets <dist dir> <output dir>\n";
        return 2;
    }
    try {
        run(argv[1], argv[2]);
    } catch (const std::exception& e) {
        std::cerr << "embed_assets: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
