// An extension that fails as soon as it starts.
int main() {
    return 3;
}
