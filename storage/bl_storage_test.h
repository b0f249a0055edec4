#pragma once
// The storage test commands: a small interpreter for trying the storage door by hand (the command word in
// argv[1], its arguments after it), and a dump of a full scan. Results go to standard output.
namespace bl {

// Prints the dump, then runs one command: scan, dismount_vol <letter>, offline <LUN id>, creatembrptt,
// creategptptt, setboot <disk> <0|1>, setsig <disk> <signature>, getsig <disk>. Numbers take decimal,
// "0x" hexadecimal or leading-0 octal; a disk number or signature that is not a number is refused.
int storageTestMain(int argc, char** argv);
// Scans through a storage door and prints every disk with its volumes and partitions; 0.
int storageDump(int argc, char** argv);
// Prints "hello world" and registers a logging sink while the message pump runs; 0.
int storageTestNotify();

}  // namespace bl
