// What both of canburnin-pair's modes share around the tests they run: the exit statuses, the
// programs installed beside it and the working folder.
#pragma once

#include <string>
#include <vector>

// What a station script acts on: the board failed, the command line was wrong, the station could
// not run the test (privileges, a missing or non-CAN interface, a setting the driver refused, a
// report it cannot store), or the operator stopped it.
enum pair_status { PAIR_PASS = 0, PAIR_FAIL = 1, PAIR_USAGE = 2, PAIR_STATION = 3, PAIR_STOPPED = 4 };

// The path of the program `name` installed beside this one (canburnin, canburnin-plot).
std::string sibling_program(const char* name);

// The working folder: keep, made if missing, or a private temporary one (keep nullptr). false,
// with why in err, when it cannot be had.
bool make_work_folder(const char* keep, std::string* dir, std::string* err);

// Draws the timelines into picture with canburnin-plot; says where, or why there is none. The
// picture is for people: a missing plotting tool does not change the verdict.
void draw_picture(const char* picture, std::vector<std::string> timelines, const std::string& title);

