/*
 * Turns three printf-style templates into finished help texts. Each template is one long literal
 * in the unnamed namespace, and a function below fills its conversions with run-time values and
 * hands the result back as a string. Conversions and arguments are matched by position alone, so a
 * template and the argument list of its function have to be changed together. A literal percent
 * sign added to a template must be written twice, as it would otherwise begin a conversion.
 */
#include "controller/help_texts.h"

#include "common/text_format.h"
#include "controller/control_registry.h"
#include "controller/flow_table.h"

namespace tarnstock {

namespace {

// Arguments in order of appearance: program, dump prefix, program, the
// response size of -A, the loopback host name. Two lines end with a blank.
constexpr const char* usage_format =
    "Usage: %s [OPTION]...\n"
    "Advanced TCP traffic generator for Linux, FreeBSD, and Mac OS X.\n"
    "\n"
    "Mandatory arguments to long options are mandatory for short options too.\n"
    "\n"
    "General options:\n"
    "  -h, --help[=WHAT]\n"
    "                 display help and exit. Optional WHAT can either be 'socket' for\n"
    "                 help on socket options or 'traffic' traffic generation help\n"
    "  -v, --version  print version information and exit\n"
    "\n"
    "Controller options:\n"
    "  -c, --show-colon=TYPE[,TYPE]...\n"
    "                 display intermediated interval report column TYPE in output.\n"
    "                 Allowed values for TYPE are: 'interval', 'through', 'transac',\n"
    "                 'iat', 'kernel' (all show per default), and 'blocks', 'rtt',\n"
    "                 'delay' (optional)\n"
    "  -e, --dump-prefix=PRE\n"
    "                 prepend prefix PRE to pcap dump filename (default: \"%s\")\n"
    "  -i, --report-interval=#.#\n"
    "                 reporting interval, in seconds (default: 0.05s)\n"
    "      --json=FILE\n"
    "                 write every interval and final report as JSON Lines to FILE\n"
    "                 ('-' for standard output, in place of the table)\n"
    "      --log-file[=FILE]\n"
    "                 write output to logfile FILE (default: %s-'timestamp'.log)\n"
    "  -m             report throughput in 2**20 bytes/s (default: 10**6 bit/s)\n"
    "  -n, --flows=#  number of test flows (default: 1)\n"
    "  -o             overwrite existing log files (default: don't)\n"
    "  -p             don't print symbolic values (like INT_MAX) instead of numbers\n"
    "  -q, --quiet    be quiet, do not log to screen (default: off)\n"
    "  -s, --tcp-stack=TYPE\n"
    "                 don't determine unit of source TCP stacks automatically. Force\n"
    "                 unit to TYPE, where TYPE is 'segment' or 'byte'\n"
    "  -w             write output to logfile (same as --log-file)\n"
    "\n"
    "Flow options:\n"
    "  Some of these options take the flow endpoint as argument, denoted by 'x' in\n"
    "  the option syntax. 'x' needs to be replaced with either 's' for the source\n"
    "  endpoint, 'd' for the destination endpoint or 'b' for both endpoints. To\n"
    "  specify different values for each endpoints, separate them by comma. For\n"
    "  instance -W s=8192,d=4096 sets the advertised window to 8192 at the source\n"
    "  and 4096 at the destination.\n"
    "\n"
    "  -A x           use minimal response size needed for RTT calculation\n"
    "                 (same as -G s=p,C,%d)\n"
    "  -B x=#         set requested sending buffer, in bytes\n"
    "  -C x           stop flow if it is experiencing local congestion\n"
    "  -D x=DSCP      DSCP value for TOS byte\n"
    "  -E             enumerate bytes in payload instead of sending zeros\n"
    "  -F #[,#]...    flow options following this option apply only to the given flow \n"
    "                 IDs. Useful in combination with -n to set specific options\n"
    "                 for certain flows. Numbering starts with 0, so -F 1 refers\n"
    "                 to the second flow. With -1 all flow are refered\n"
    "  -G x=(q|p|g):(C|U|E|N|L|P|W):#1:[#2]\n"
    "                 activate stochastic traffic generation and set parameters\n"
    "                 according to the used distribution. For additional information \n"
    "                 see 'tarnstock --help=traffic'\n"
    "  -H x=HOST[/CONTROL[:PORT]]\n"
    "                 test from/to HOST. Optional argument is the address and port\n"
    "                 for the CONTROL connection to the same host.\n"
    "                 An endpoint that isn't specified is assumed to be %s\n"
    "  -J #           use random seed # (default: read /dev/urandom)\n"
    "  -I             enable one-way delay calculation (no clock synchronization)\n"
    "  -L             call connect() on test socket immediately before starting to\n"
    "                 send data (late connect). If not specified the test connection\n"
    "                 is established in the preparation phase before the test starts\n"
    "  -M x           dump traffic using libpcap. tarnstockd must be run as root\n"
    "  -N             shutdown() each socket direction after test flow\n"
    "  -O x=OPT       set socket option OPT on test socket. For additional information\n"
    "                 see 'tarnstock --help=socket'\n"
    "  -P x           do not iterate through select() to continue sending in case\n"
    "                 block size did not suffice to fill sending queue (pushy)\n"
    "  -Q             summarize only, no intermediated interval reports are\n"
    "                 computed (quiet)\n"
    "  -R x=#.#(z|k|M|G)(b|B)\n"
    "                 send at specified rate per second, where: z = 2**0, k = 2**10,\n"
    "                 M = 2**20, G = 2**30, and b = bits/s (default), B = bytes/s\n"
    "  -S x=#         set block (message) size, in bytes (same as -G s=q,C,#)\n"
    "  -T x=#.#       set flow duration, in seconds (default: s=10,d=0)\n"
    "  -U x=#         set application buffer size, in bytes (default: 8192)\n"
    "                 truncates values if used with stochastic traffic generation\n"
    "  -W x=#         set requested receiver buffer (advertised window), in bytes\n"
    "  -Y x=#.#       set initial delay before the host starts to send, in seconds\n";

// Argument: the program. The first line ends with a blank.
constexpr const char* socket_help_format =
    "%s allows to set the following standard and non-standard socket options. \n"
    "\n"
    "All socket options take the flow endpoint as argument, denoted by 'x' in the\n"
    "option syntax. 'x' needs to be replaced with either 's' for the source endpoint,\n"
    "'d' for the destination endpoint or 'b' for both endpoints. To specify different\n"
    "values for each endpoints, separate them by comma. Moreover, it is possible to\n"
    "repeatedly pass the same endpoint in order to specify multiple socket options\n"
    "\n"
    "Standard socket options:\n"
    "  -O x=TCP_CONGESTION=ALG\n"
    "               set congestion control algorithm ALG on test socket\n"
    "  -O x=TCP_CORK\n"
    "               set TCP_CORK on test socket\n"
    "  -O x=TCP_NODELAY\n"
    "               disable nagle algorithm on test socket\n"
    "  -O x=SO_DEBUG\n"
    "               set SO_DEBUG on test socket\n"
    "  -O x=IP_MTU_DISCOVER\n"
    "               set IP_MTU_DISCOVER on test socket if not already enabled by\n"
    "               system default\n"
    "  -O x=ROUTE_RECORD\n"
    "               set ROUTE_RECORD on test socket\n"
    "\n"
    "Non-standard socket options:\n"
    "  -O x=TCP_MTCP\n"
    "               set TCP_MTCP (15) on test socket\n"
    "  -O x=TCP_ELCN\n"
    "               set TCP_ELCN (20) on test socket\n"
    "  -O x=TCP_LCD set TCP_LCD (21) on test socket\n"
    "\n"
    "Examples:\n"
    "  -O s=TCP_CONGESTION=reno,d=SO_DEBUG\n"
    "               sets Reno TCP as congestion control algorithm at the source and\n"
    "               SO_DEBUG as socket option at the destinatio\n"
    "  -O s=SO_DEBUG,s=TCP_CORK\n"
    "               set SO_DEBUG and TCP_CORK as socket option at the source\n";

// Argument: the program. The line "Notes: " ends with a blank.
constexpr const char* traffic_help_format =
    "%s supports stochastic traffic generation, which allows to conduct\n"
    "besides normal bulk also advanced rate-limited and request-response data\n"
    "transfers.\n"
    "\n"
    "The stochastic traffic generation option '-G' takes the flow endpoint as\n"
    "argument, denoted by 'x' in the option syntax. 'x' needs to be replaced with\n"
    "either 's' for the source endpoint, 'd' for the destination endpoint or 'b' for\n"
    "both endpoints. However, please note that bidirectional traffic generation can\n"
    "lead to unexpected results. To specify different values for each endpoints,\n"
    "separate them by comma.\n"
    "\n"
    "Stochastic traffic generation:\n"
    "  -G x=(q|p|g):(C|U|E|N|L|P|W):#1:[#2]\n"
    "               Flow parameter:\n"
    "                 q = request size (in bytes)\n"
    "                 p = response size (in bytes)\n"
    "                 g = request interpacket gap (in seconds)\n"
    "\n"
    "               Distributions:\n"
    "                 C = constant (#1: value, #2: not used)\n"
    "                 U = uniform (#1: min, #2: max)\n"
    "                 E = exponential (#1: lamba - lifetime, #2: not used)\n"
    "                 N = normal (#1: mu - mean value, #2: sigma - std dev)\n"
    "                 L = lognormal (#1: zeta - mean, #2: sigma - std dev)\n"
    "                 P = pareto (#1: k - shape, #2 x_min - scale)\n"
    "                 W = weibull (#1: lambda - scale, #2: k - shape)\n"
    "  -U x=#       specify a cap for the calculated values for request and response\n"
    "               size (not needed for constant values or uniform distribution),\n"
    "               values over this cap are recalculated\n"
    "\n"
    "Examples:\n"
    "  -G s=q:C:40\n"
    "               use contant request size of 40 bytes\n"
    "  -G s=p:N:2000:50\n"
    "               use normal distributed response size with mean 2000 bytes and\n"
    "               standard deviation 50\n"
    "  -G s=g:U:0.005:0.01\n"
    "               use uniform distributed interpacket gap with minimum 0.005s and\n"
    "               maximum 0.01s\n"
    "\n"
    "Notes: \n"
    "  - The man page contains more explained examples\n"
    "  - Using bidirectional traffic generation can lead to unexpected results\n"
    "  - Usage of -G in conjunction with -A, -R, -S is not recommended, as they\n"
    "    overwrite each other. -A, -R and -S exist as shortcut only\n";

}  // namespace

// Uses the program name twice and the dump prefix once; the two remaining values are constants
// from the included headers. With program "tarnstock" and dump_prefix "run-", the first line reads
// "Usage: tarnstock [OPTION]...", the -e entry shows (default: "run-") and the --log-file entry
// shows tarnstock-'timestamp'.log. The hints 'tarnstock --help=traffic' and 'tarnstock
// --help=socket' are part of the literal and stay the same whatever program holds.
std::string usage_text(const char* program, const std::string& dump_prefix) {
  // Starts empty, so the result holds nothing but what append_format puts into it.
  std::string text;
  // Five arguments meet five conversions, in the order %s, %s, %s, %d, %s. Swapping the last two
  // would pair a number with %s and a pointer with %d, which is undefined in printf-style
  // formatting. c_str() is there because %s takes a char pointer and not a std::string. Only these
  // five spots follow the code: other defaults, such as 0.05s for -i or 8192 for -U, are typed
  // into the literal and have to be edited by hand when the real default changes.
  append_format(text, usage_format, program, dump_prefix.c_str(), program, rtt_response_size,
                loopback_host_name);
  // Returning by value costs no copy of this long text: the string is built in place or moved, and
  // the caller owns it.
  return text;
}

// The only conversion is the first thing in the template, so with program "tarnstock" the text
// opens with "tarnstock allows to set the following". Everything after it is fixed, including the
// numbers 15, 20 and 21 shown for TCP_MTCP, TCP_ELCN and TCP_LCD. They are not taken from a
// constant, so a change to one of those values has to be repeated in the literal.
std::string socket_help_text(const char* program) {
  std::string text;
  // Exactly one argument is passed. A second %s in the template would read an argument that is not
  // there, so another mention of the program needs program listed again, as usage_text does.
  append_format(text, socket_help_format, program);
  // The literal already ends with a newline, as do the other two templates, so a caller that adds
  // its own prints an empty line after the help.
  return text;
}

// Puts the program name at the very start, giving "tarnstock supports stochastic traffic
// generation", and leaves the rest as written. The parameter letters q, p, g and the distribution
// letters C, U, E, N, L, P, W stand both here and in the -G entry of the usage text, so a new
// letter has to be added to both literals.
std::string traffic_help_text(const char* program) {
  std::string text;
  // The template is the format and program is only an argument, so a percent sign within the
  // program name is printed as it stands and does not start a conversion.
  append_format(text, traffic_help_format, program);
  return text;
}

}  // namespace tarnstock
