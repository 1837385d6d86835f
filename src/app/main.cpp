#include "app/startup.h"

int main(int argc, char** argv)
{
    return quillpost::main(argc, argv);
}
