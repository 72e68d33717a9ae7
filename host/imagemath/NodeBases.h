#pragma once

#include "host/imagemath/ExprInterface.h"
#include "host/imagemath/GlExprInterface.h"
#include "host/imagemath/ImgOps.h"

#include <cstddef>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

/// The non-template halves of the expression nodes. The node templates derive from one CPU-side base (an
/// ExprInterface) and one GL-side base (a GlExprInterface); these bases are compiled once for every
/// instance and reach a node's operands only through the accessors that each template implements.
namespace Ostrelan::ImageMath::internal
{
	/// CPU side of every image leaf.
	class ArrayBase : public ExprInterface
	{
	public:
		/// The image, image set or typed image the leaf reads (not owned).
		virtual const void* sourcePointer() const = 0;
		/// True when the leaf's element type is known only at run time (element type void).
		virtual bool hasRunTimeElementType() const = 0;
	};

	/// GL side of inner nodes: naming, declaring and binding walk the children in order.
	class CompositeGl : public GlExprInterface
	{
	public:
		void tagAndAssignNames(TagMap& tags, CounterMap& counters, const std::string& prefix) const override;
		void getUniformDefinitionList(std::string& out, const std::vector<int>& indices, const std::string& prefix) const override;
		void getVariableDefinitionList(std::string& out, const std::vector<int>& indices, const std::string& prefix) const override;
		int setArguments(GL::Program& program, const std::vector<int>& indices, const std::string& prefix) const override;
	};

	class BinaryOpBase : public ExprInterface
	{
	public:
		explicit BinaryOpBase(PixelType resultType) : m_pixelType(resultType) {}
		/// The descriptor of the operand that ranges over images (the left one unless only the right one
		/// does), with the node's pixel type and the larger channel count of the two.
		ImageDescriptor imgDesc() const override;
		PixelType pixelType() const { return m_pixelType; }

		virtual GlExprInterface& lhsGl() = 0;
		virtual const GlExprInterface& lhsGl() const = 0;
		virtual GlExprInterface& rhsGl() = 0;
		virtual const GlExprInterface& rhsGl() const = 0;
		virtual const ImgOps::BinaryImgOpGl& opGl() const = 0;

	private:
		PixelType m_pixelType;
	};

	/// False for the infix arithmetic operators (and operators unknown to the engine), whose texts are used as
	/// they are; true for the built-in calls whose operands are brought to one GLSL type first.
	bool callsBuiltIn(const ImgOps::BinaryImgOpGl& op);

	class BinaryOpGl : public CompositeGl
	{
	public:
		/// The operator's text over the operands' texts.
		std::string evalString(bool tag) const override;
		std::vector<const GlExprInterface*> children() const override;
		std::vector<GlExprInterface*> children() override;

	private:
		const BinaryOpBase& node() const;
	};

	class UnaryOpBase : public ExprInterface
	{
	public:
		explicit UnaryOpBase(PixelType resultType) : m_pixelType(resultType) {}
		/// The operand's descriptor with the node's pixel type.
		ImageDescriptor imgDesc() const override;
		PixelType pixelType() const { return m_pixelType; }

		virtual GlExprInterface& operandGl() = 0;
		virtual const GlExprInterface& operandGl() const = 0;
		virtual const ImgOps::UnaryImgOpGl& opGl() const = 0;

	private:
		PixelType m_pixelType;
	};

	class UnaryOpGl : public CompositeGl
	{
	public:
		std::string evalString(bool tag) const override;
		std::vector<const GlExprInterface*> children() const override;
		std::vector<GlExprInterface*> children() override;
	};

	/// CPU side of nodes that wrap one operand without changing its values' description.
	class UnaryWrapperBase : public ExprInterface
	{
	public:
		/// The operand's descriptor, unchanged.
		ImageDescriptor imgDesc() const override;
		virtual GlExprInterface& operandGl() = 0;
		virtual const GlExprInterface& operandGl() const = 0;
	};

	class CastWrapperGl : public CompositeGl
	{
	public:
		enum CastType
		{
			CastInt = 0,
			CastUInt = 1,
			CastFloat = 2,
			CastBool = 3
		};

		template <typename R>
		static CastType castType()
		{
			if constexpr (std::is_same_v<R, bool>)
				return CastBool;
			else if constexpr (std::is_floating_point_v<R>)
				return CastFloat;
			else if constexpr (std::is_unsigned_v<R>)
				return CastUInt;
			else
				return CastInt;
		}

		explicit CastWrapperGl(CastType type) : m_castType(type) {}
		CastType type() const { return m_castType; }

		std::string evalString(bool tag) const override;
		/// int, uint, float or bool (or their vectors) by the node's channel count.
		std::string glslType() const override;
		std::vector<const GlExprInterface*> children() const override;
		std::vector<GlExprInterface*> children() override;

	private:
		CastType m_castType;
	};

	class CombineChannelsBase : public ExprInterface
	{
	public:
		virtual std::vector<GlExprInterface*> operandsGl() = 0;
		virtual std::vector<const GlExprInterface*> operandsGl() const = 0;
	};

	class CombineChannelsGl : public CompositeGl
	{
	public:
		std::string evalString(bool tag) const override;
		std::vector<const GlExprInterface*> children() const override;
		std::vector<GlExprInterface*> children() override;
	};

	class ChannelSwizzleViewBase : public ExprInterface
	{
	public:
		explicit ChannelSwizzleViewBase(std::vector<size_t> channels) : m_channels(std::move(channels)) {}
		/// The operand's descriptor with one channel per entry of the channel list.
		ImageDescriptor imgDesc() const override;
		const std::vector<size_t>& channelIndices() const { return m_channels; }

		virtual GlExprInterface& operandGl() = 0;
		virtual const GlExprInterface& operandGl() const = 0;

	private:
		std::vector<size_t> m_channels;
	};

	class ChannelSwizzleViewGl : public CompositeGl
	{
	public:
		std::string evalString(bool tag) const override;
		std::vector<const GlExprInterface*> children() const override;
		std::vector<GlExprInterface*> children() override;
	};

	class ChannelReductionBase : public ExprInterface
	{
	public:
		virtual GlExprInterface& operandGl() = 0;
		virtual const GlExprInterface& operandGl() const = 0;
		virtual const ImgOps::BinaryImgOpGl& opGl() const = 0;
		virtual ExprInterface& operandExpr() = 0;
		virtual const ExprInterface& operandExpr() const = 0;
	};

	class ChannelReductionGl : public CompositeGl
	{
	public:
		std::string evalString(bool tag) const override;
		std::vector<const GlExprInterface*> children() const override;
		std::vector<GlExprInterface*> children() override;
	};

	/// GL side of wrappers that change nothing on the GPU: the operand's text and type.
	class PassThroughGl : public CompositeGl
	{
	public:
		std::string evalString(bool tag) const override;
		std::string glslType() const override;
		std::vector<const GlExprInterface*> children() const override;
		std::vector<GlExprInterface*> children() override;
	};

	/// CPU side of a selection: the condition and the two alternatives.
	class SelectBase : public ExprInterface
	{
	public:
		virtual GlExprInterface& conditionGl() = 0;
		virtual const GlExprInterface& conditionGl() const = 0;
		virtual GlExprInterface& thenGl() = 0;
		virtual const GlExprInterface& thenGl() const = 0;
		virtual GlExprInterface& elseGl() = 0;
		virtual const GlExprInterface& elseGl() const = 0;
	};

	/// "((c) != 0.0 ? (a) : (b))" with c the condition's first channel and a, b in the node's type.
	class SelectGl : public CompositeGl
	{
	public:
		std::string evalString(bool tag) const override;
		std::vector<const GlExprInterface*> children() const override;
		std::vector<GlExprInterface*> children() override;
	};

	/// GL side of the placeholder for an operation's newly computed value.
	class VariableGl : public GlExprInterface
	{
	public:
		std::string evalString(bool tag) const override;
		void tagAndAssignNames(TagMap& tags, CounterMap& counters, const std::string& prefix) const override;
		void getUniformDefinitionList(std::string& out, const std::vector<int>& indices, const std::string& prefix) const override;
		void getVariableDefinitionList(std::string& out, const std::vector<int>& indices, const std::string& prefix) const override;
		int setArguments(GL::Program& program, const std::vector<int>& indices, const std::string& prefix) const override;
		std::vector<const GlExprInterface*> children() const override { return {}; }
		std::vector<GlExprInterface*> children() override { return {}; }

	protected:
		mutable std::string m_identifier = "variable";
	};

	/// True when the node is the placeholder Variable.
	bool isVariable(const GlExprInterface& node);
}
