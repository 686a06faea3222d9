// velkbkup-service: runs the agent as a system service.
#include "host.h"

int main(int argc, char** argv) { return service::Main(argc, argv); }
