// One import as a user makes it: a fresh process reads a file and maps its rows once, so that the
// operating system's cost of new memory is paid as it is in the program. Run it under an outside timer
// such as /usr/bin/time -v, run several times; the files are those that bench_import_service writes.
#include "core/import/import_service.h"

#include <QString>

#include <cstdio>

using namespace quillpost;

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE.csv|FILE.xlsx\n", argv[0]);
        return 2;
    }
    try {
        const ImportTable table = read_import(QString::fromLocal8Bit(argv[1]));
        const MappedRows mapped = map_table(table);
        std::printf("%zu recipients, %lld invalid\n", mapped.recipients.size(),
                    static_cast<long long>(mapped.invalid.size()));
    } catch (const ImportError& error) {
        std::fprintf(stderr, "%s\n", error.text().toLocal8Bit().constData());
        return 1;
    }
    return 0;
}
