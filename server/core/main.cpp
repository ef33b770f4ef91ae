// orvexd: the database server. Start-up lands here.
int main() { return 0; }
