package KwApiJni;

public class KwApiUIDInfo {
  public String StrUID;
  public String strSealSerial;
}
