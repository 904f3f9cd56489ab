// Shared by the SANE backend's tests: the fault cases (one table, run both
// in-process and through scanimage), the test configuration and a JPEG
// decoder of the tests' own to compare pages with.
#ifndef SANETEST_H
#define SANETEST_H

#include <sane/sane.h>

#include <ostream>
#include <string>
#include <vector>

namespace sanetest {

struct FaultCase
{
    const char *name;
    // Scenario lines for the simulated printer-scanner after the standard
    // device (grey and colour pages); with attach false no device at all.
    const char *scenario;
    bool attach;
    SANE_Status expected; // of sane_open when INVAL, else of sane_start
};
const std::vector<FaultCase> &faultCases();
inline void PrintTo(const FaultCase &c, std::ostream *os)
{
    *os << c.name;
}

// Writes <dir>/scenario.txt (and the pages it names) for a case.
void writeScenario(const std::string &dir, const FaultCase &c);

// Writes <dir>/pelorin.conf with waits short enough for tests and a control
// script <dir>/getctrl.sh that adds a line to <dir>/script-runs per run.
// Extra lines are appended (a later line wins).
void writeConfig(const std::string &dir, const std::string &extra = std::string());

// The demo pages of the simulated printer-scanner.
std::string demoPage(bool colour);

struct Picture
{
    int width = 0;
    int height = 0;
    int channels = 0;
    std::vector<unsigned char> pixels;
};
// Decodes with libjpeg as grey or RGB; an empty picture when it fails.
Picture decodeJpeg(const std::string &path, bool gray);
// The rectangle of a picture, rows top to bottom.
std::vector<unsigned char> cut(const Picture &p, int left, int top, int width, int height);
// Pixels of a binary PNM (P5/P6) file; an empty picture when it is not one.
Picture readPnm(const std::string &path);

// A test chart: smooth colours with dark squares near each corner and in
// the middle, drawn from positions in millimetres, so that a chart of any
// pixel size shows the same page. widthMm x heightMm is the area it covers.
Picture chart(int width, int height, double widthMm, double heightMm);
// Writes an RGB picture as a JPEG (libjpeg, quality 95) whose JFIF header
// gives `density` dots per inch (per centimetre with perCm), or an aspect
// ratio only when density is 0.
bool writeJpeg(const std::string &path, const Picture &p, int density, bool perCm = false);
// Mean absolute difference per sample between a delivered picture and what
// its pixels should show: a reference picture (the page at its own pixel
// size) looked up where each delivered pixel's centre lies, in millimetres.
// The delivered picture starts at (leftMm, topMm) and has `dpi` pixels an
// inch; the reference has refXDpi x refYDpi.
double meanDifference(const Picture &got, int dpi, double leftMm, double topMm, const Picture &reference,
                      double refXDpi, double refYDpi);

// Every entry of a directory but "." and "..".
std::vector<std::string> entries(const std::string &dir);
std::string readText(const std::string &path);
// Lines of a text that contain the word.
int countLines(const std::string &text, const std::string &word);

} // namespace sanetest

#endif
