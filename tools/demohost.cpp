// Demo telnet host. (being written)
int main() { return 0; }
