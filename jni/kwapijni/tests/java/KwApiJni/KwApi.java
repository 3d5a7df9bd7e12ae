package KwApiJni;

// The natives of libKwApiJni.so, as a Java application declares them.
public class KwApi {
  public native long KW_SealPersonalize(String url, Object info, Object progress, long flag);
  public native long KW_SealPerStandard(String url, Object info, Object progress, long flag);
  public native long KW_SealVerify(String url, KwApiAuthInfo info, Object progress, long flag);
  public native long KW_SealLocalCheck(byte withPicture, KwApiAuthInfo info, Object progress, long flag);
  public native long KW_GetSealSerialUID(KwApiUIDInfo info, long flag);
  public native long KW_SealRevoke(String url, String sealCode, String sealName, String cause, long flag);
  public native String KW_GetErrorString(long code);
  public native long KW_ClearCard(long flag);
  public native long KW_ReadCardInfo(long flag);
  public native long KW_BmptoWib(String bmpPath, String wibPath);
  public native long KW_WibtoBmp(String wibPath, String bmpPath);
}
