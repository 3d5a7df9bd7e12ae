package KwApiJni;

// Result of verification and of the offline check.
public class KwApiAuthInfo extends KwApiAuthFields {
  public String strExtension5;
}
