#pragma once
// Jobs and results: the terminal command a POS host posts becomes a job with a fresh GUID id,
// written as the job document a device fetches; the result a device posts is checked and its
// one element becomes the reply the POS host receives. Jobs and results are shared between
// connection threads through counted references; after loading they are only read, so any
// number of threads may call GetId / SaveToStream at once.

#include <memory>
#include <optional>
#include <string>

#include "xml/xml.h"

namespace quillet::bridge {

// Check texts (kept as the system has always written them).
inline constexpr char kNoPostStream[] = "no post stream";
inline constexpr char kResultNoPostStream[] = "post stream not assiggned";
inline constexpr char kRootMustBeResult[] = "root tag must be result";
inline constexpr char kIdMustBeNotEmpty[] = "id must be not empty";
inline constexpr char kOnlyOneChild[] = "only one child allowed in result";

// A request body: absent when the request had none.
using Body = std::optional<std::string>;

class iJob {
 public:
  virtual ~iJob() = default;
  virtual const std::string& GetId() const = 0;
  virtual void LoadFromStream(const Body& body) = 0;
  virtual std::shared_ptr<xml::Document> GetDocument() const = 0;
  // Appends the job document to `stream`.
  virtual void SaveToStream(std::string& stream) const = 0;
};

class iResult {
 public:
  virtual ~iResult() = default;
  virtual const std::string& GetId() const = 0;
  virtual void LoadFromStream(const Body& body) = 0;
  // Appends the reply (the result's one element, no declaration) to `stream`.
  virtual void SaveToStream(std::string& stream) const = 0;
};

class tJob final : public iJob {
 public:
  // Takes a new random GUID as its id.
  tJob();
  const std::string& GetId() const override { return Id; }
  // Throws std::runtime_error(kNoPostStream) without a body, xml::XmlError for bad XML.
  void LoadFromStream(const Body& body) override;
  std::shared_ptr<xml::Document> GetDocument() const override { return Command; }
  void SaveToStream(std::string& stream) const override;

 private:
  const std::string Id;
  std::shared_ptr<xml::Document> Command;
};

class tResult final : public iResult {
 public:
  const std::string& GetId() const override { return Id; }
  // Throws CheckError for the checks above, xml::XmlError for bad XML and a missing id.
  void LoadFromStream(const Body& body) override;
  void SaveToStream(std::string& stream) const override;

 private:
  std::string Id;
  std::shared_ptr<xml::Document> Posted;  // the document as posted: "result" and its element
  const xml::Node* Reply = nullptr;       // that element, in Posted
};

}  // namespace quillet::bridge
