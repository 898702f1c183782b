/* main.cpp -- entry point; the server object arrives with the server layer.
 * Until then this stub only proves that the program links. */
int main() { return 0; }
