// The product's fixed names on the host, each with the rule of trust
// (trust/trust.h) it follows. A new fixed name is added here, with its
// rule, and reached only through the room's walk and actions.
#pragma once

// The product directory. Must be root's (or ours) and writable by nobody
// else; one of root's that others can write is made 0755 through its
// descriptor before any name in it is looked at. A link at its own name is
// followed: it lies in /usr/bin, which only root can change.
constexpr char PRODUCT_DIR[] = "/usr/bin/quarvelion";

// The installation log, in the product directory. A trusted file whose
// second name counts even where only root could write the directory
// (TRUST_DIR_OPEN always): root appends to it, and a second name of
// /etc/sudoers planted while the directory was open cannot be told from
// one of the log made elsewhere later. A second name of a file of root's
// in a directory closed since: its lines are copied into a file of one
// name of the same owner and mode, which takes the name; nothing of an
// earlier run is lost and nothing is appended to a file of two names.
// Opened O_NOFOLLOW, O_NONBLOCK, only a regular file taken.
constexpr char PRODUCT_LOG_NAME[] = "qrvlog";
constexpr char PRODUCT_LOG[] = "/usr/bin/quarvelion/qrvlog";

// The run lock, in the product directory. A trusted file readable by
// nobody else (TRUST_PRIVATE: whoever can open it can flock it); a second
// name counts only on the run that closes the directory (nobody else can
// open the file by any name to flock it, and nothing is written to it).
constexpr char PRODUCT_LOCK_NAME[] = "qrvlock";
constexpr char PRODUCT_LOCK[] = "/usr/bin/quarvelion/qrvlock";

// The identity file, in the product directory: a hard link of the source
// beside the launcher (or in the working directory). A trusted file whose
// names are judged against that source (TRUST_NAMES_JUDGED_ELSEWHERE): of
// one name it is kept, of more it is kept only when it is the source
// judged now, else removed and linked anew.
constexpr char IDENTITY_NAME[] = "zvoemtid.tdx";
constexpr char IDENTITY_FILE[] = "/usr/bin/quarvelion/zvoemtid.tdx";

// The run's own directory, made by mkdtemp (0700) in the judged extraction
// directory: nobody else can reach it.
constexpr char RUN_DIR_NAME[] = "bavuinstall.XXXXXX";
