#include "core/store/db.h"
#include "support/scripted_dialogs.h"
#include "ui/main_window.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressDialog>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;
using namespace quillpost;

// What a user of the composer waits for: a keystroke in a full recipients box until the counters
// show the new figure, and an import of a large list until the box and the counters are filled.
// The window is shown (offscreen unless a display is given), so layout and painting are included.

namespace {

const QStringList CITIES = {u"Москва"_s, u"Омск"_s, u"Казань"_s, u"Пермь"_s, u"Тверь"_s};

QString address(int i)
{
    return u"user%1.name@example%2.ru"_s.arg(i).arg(i % 100);
}

QString box_text(int count)
{
    QStringList lines;
    lines.reserve(count);
    for (int i = 0; i < count; ++i)
        lines.append(i % 50 == 49 ? u"broken%1@"_s.arg(i) : address(i));
    return lines.join(u'\n');
}

// A list as a spreadsheet program saves it: a header row, semicolons, one address in 20 repeated in capitals.
QString csv_file(int rows)
{
    const QString path = QDir::temp().filePath(u"quillpost-bench-composer/list-%1.csv"_s.arg(rows));
    if (QFileInfo::exists(path))
        return path;
    QDir().mkpath(QFileInfo(path).path());
    QByteArray text = "Email;Name;Company;Город\r\n";
    for (int i = 0; i < rows; ++i) {
        const QString email = i % 20 == 19 ? address(i - 7).toUpper() : address(i);
        text += (email + u";Имя%1 Фамилия%2;ООО «Компания %3»;"_s.arg(i % 500).arg(i % 700).arg(i % 1000) +
                 CITIES[i % CITIES.size()])
                    .toUtf8() +
                "\r\n";
    }
    QFile file(path + u".part"_s);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.rename(path))
        qFatal("cannot write the CSV file");
    return path;
}

// CPU seconds of the whole process, every thread: on a shared machine the wall time says more about the
// neighbours than about the work, which runs on one thread at a time.
double process_cpu()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void settle()
{
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

struct Composer
{
    Composer() : db(dir.filePath(u"q.sqlite3"_s)), window(db)
    {
        window.show();
        settle();
    }

    QTemporaryDir dir;
    Database db;
    MainWindow window;
};

void press(QWidget* widget, int key, const QString& text)
{
    QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier, text);
    QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QApplication::sendEvent(widget, &down);
    QApplication::sendEvent(widget, &up);
}

// Types `key` and takes it back with Backspace, turn about, once per iteration, each time until the
// window has caught up; gives the process's CPU milliseconds per keystroke.
double type_and_take_back(benchmark::State& state, MainWindow& window, Qt::Key key, const QString& text)
{
    bool typed = false;
    const double cpu_before = process_cpu();
    for (auto _ : state) {
        if (typed)
            press(window.recipient_input, Qt::Key_Backspace, {});
        else
            press(window.recipient_input, key, text);
        typed = !typed;
        settle();
        benchmark::DoNotOptimize(window.rec_count->text());
    }
    return 1000 * (process_cpu() - cpu_before) / double(state.iterations());
}

// One keystroke at the end of a box of `range(0)` lines: typing a letter and taking it back in turn.
void keystroke_to_counters(benchmark::State& state)
{
    Composer composer;
    MainWindow& window = composer.window;
    window.recipient_input->setPlainText(box_text(int(state.range(0))));
    window.recipient_input->setFocus();
    window.recipient_input->moveCursor(QTextCursor::End);
    settle();
    const QString before = window.rec_count->text();
    state.counters["process_cpu_ms"] = type_and_take_back(state, window, Qt::Key_X, u"x"_s);
    if (window.rec_count->text() == u"0 корректных"_s || before.isEmpty())
        state.SkipWithError("the counters were not updated");
    state.counters["valid"] = double(window.recipients.size());
}
BENCHMARK(keystroke_to_counters)->Arg(5'000)->Arg(50'000)->Unit(benchmark::kMillisecond);

// One keystroke at the end of a box filled by an import of `range(0)` rows, whose names and columns
// have to be kept for every address still in the box.
void keystroke_after_import(benchmark::State& state)
{
    const QString path = csv_file(int(state.range(0)));
    test::ScriptedDialogsScope dialogs;
    Composer composer;
    MainWindow& window = composer.window;
    dialogs->files.push_back({path});
    window.import_recipients();
    window.recipient_input->setFocus();
    window.recipient_input->moveCursor(QTextCursor::End);
    settle();
    state.counters["process_cpu_ms"] = type_and_take_back(state, window, Qt::Key_Return, u"\n"_s);
    state.counters["valid"] = double(window.recipients.size());
    state.counters["named"] =
        double(std::count_if(window.recipients.cbegin(), window.recipients.cend(), [](const Recipient& recipient) {
            return !recipient.name.isEmpty();
        }));
}
BENCHMARK(keystroke_after_import)->Arg(100'000)->Unit(benchmark::kMillisecond);

// An import of `range(0)` rows into a box that holds `range(1)` addresses, from the click on the file
// dialog's "Open" until the box and counters are painted. A fresh window each time.
void import_csv(benchmark::State& state)
{
    const QString path = csv_file(int(state.range(0)));
    test::ScriptedDialogsScope dialogs;
    bool progress_shown = false;
    double cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto composer = std::make_unique<Composer>();
        MainWindow& window = composer->window;
        if (state.range(1) > 0) {
            window.recipient_input->setPlainText(box_text(int(state.range(1))));
            settle();
        }
        dialogs->files.push_back({path});
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, &window, [&] {
            if (const auto* progress = window.findChild<QProgressDialog*>(); progress && progress->isVisible())
                progress_shown = true;
        });
        watch.start(50);
        state.ResumeTiming();

        const double cpu_before = process_cpu();
        window.import_recipients();
        settle();
        cpu += process_cpu() - cpu_before;

        state.PauseTiming();
        if (!dialogs->shown.isEmpty() && dialogs->shown.last().kind == u"critical"_s)
            state.SkipWithError(qPrintable(dialogs->shown.last().text));
        state.counters["valid"] = double(window.recipients.size());
        composer.reset();
        state.ResumeTiming();
    }
    state.counters["progress_shown"] = progress_shown ? 1 : 0;
    state.counters["process_cpu_ms"] = 1000 * cpu / double(state.iterations());
}
BENCHMARK(import_csv)
    ->Args({100'000, 0})
    ->Args({100'000, 50'000})
    ->Args({1'000, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
// Once in a fresh process, as a user meets it: run alone with --benchmark_filter=import_csv/100000/0/iterations:1.
BENCHMARK(import_csv)->Args({100'000, 0})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
