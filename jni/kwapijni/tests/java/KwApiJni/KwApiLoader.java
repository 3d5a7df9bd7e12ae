package KwApiJni;

// System.load binds a library to its caller's class loader: called from
// here, the natives of KwApi find libKwApiJni.so.
public class KwApiLoader {
  public static void load(String path) {
    System.load(path);
  }
}
