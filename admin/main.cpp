// tarquel: the administration tool.
int main() { return 0; }
