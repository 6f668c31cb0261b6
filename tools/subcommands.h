// The subcommands of vexcmpt. Each takes the arguments after its own name and
// returns the process exit code: 0 success, 1 a failing check, 2 bad usage.
#ifndef VEX_TOOLS_SUBCOMMANDS_H_
#define VEX_TOOLS_SUBCOMMANDS_H_

int RunJson(int argc, char** argv);
int RunUsage(int argc, char** argv);
int RunCert(int argc, char** argv);
int RunDigitmap(int argc, char** argv);
int RunDetect(int argc, char** argv);

#endif  // VEX_TOOLS_SUBCOMMANDS_H_
